#!/usr/bin/env bash
# The daemon's main job on a fresh Debian 12 machine, as root: installs what it needs, builds,
# and runs build/vornel in the foreground inside a throwaway network namespace with the
# sample configuration, until Ctrl-C. Everything it creates is removed on exit.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$PROJECT_ROOT/tools/lib/common.sh"

require_root
install_packages "${BUILD_PACKAGES[@]}"
build_tree "$PROJECT_ROOT/build" --target vornel

NETNS="vornel-demo-$$"
WAN_NETNS="vornel-demo-wan-$$"
WORK=$(mktemp -d /tmp/vornel-demo-XXXXXX)
DAEMON_PID=""

cleanup() {
    trap - EXIT INT TERM
    if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
        kill -TERM "$DAEMON_PID" 2>/dev/null || true
        wait "$DAEMON_PID" 2>/dev/null || true
    fi
    ip netns del "$NETNS" 2>/dev/null || true
    ip netns del "$WAN_NETNS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; echo "Stopping the daemon (SIGTERM)"; cleanup; exit 0' INT TERM

# A router-like namespace: a LAN bridge, and a WAN link to a namespace that stands in for the
# internet, with the default route pointing there.
ip netns add "$NETNS"
ip netns add "$WAN_NETNS"
ip -n "$NETNS" link set lo up
ip -n "$NETNS" link add br-lan type bridge
ip -n "$NETNS" addr add 192.168.50.1/24 dev br-lan
ip -n "$NETNS" link set br-lan up
ip -n "$NETNS" link add wan0 type veth peer name uplink0 netns "$WAN_NETNS"
ip -n "$NETNS" addr add 198.51.100.2/24 dev wan0
ip -n "$NETNS" link set wan0 up
ip -n "$NETNS" route add default via 198.51.100.1
ip -n "$WAN_NETNS" addr add 198.51.100.1/24 dev uplink0
ip -n "$WAN_NETNS" link set uplink0 up
# The chain the daemon fills, with the router's forwarded traffic led into it.
for table in iptables ip6tables; do
    ip netns exec "$NETNS" "$table" -N VORNEL
    ip netns exec "$NETNS" "$table" -A FORWARD -j VORNEL
done

# The sample configuration, with its files kept in the throwaway directory.
sed -e "s|/var/lib/vornel/|$WORK/|; s|/etc/vornel/|$WORK/|" \
    -e 's|^LanInterfaces: \[\]|LanInterfaces: [br-lan]|' \
    -e 's|^WanInterfaces: \[\]|WanInterfaces: [wan0]|' \
    -e 's|^DebugEvents: false|DebugEvents: true|' \
    "$PROJECT_ROOT/vornel.yml.sample" >"$WORK/vornel.yml"
cp "$PROJECT_ROOT/DeviceProfiles.json.sample" "$WORK/DeviceProfiles.json"

echo "Running build/vornel -n in network namespace $NETNS with $WORK/vornel.yml"
ip netns exec "$NETNS" "$PROJECT_ROOT/build/vornel" -n -c "$WORK/vornel.yml" &
DAEMON_PID=$!
echo "Daemon pid $DAEMON_PID. Try: kill -HUP $DAEMON_PID (reload), kill -USR1 $DAEMON_PID (match)."
echo "Press Ctrl-C to stop it."
wait "$DAEMON_PID" || true
DAEMON_PID=""
