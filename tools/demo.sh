#!/usr/bin/env bash
# The daemon's main job on a fresh Debian 12 machine, as root: installs what it needs, builds,
# builds a virtual home network in network namespaces (a router with a LAN bridge and a WAN
# link, an internet side with name server, web servers and the report collector, and five
# devices running real software), runs build/vornel -n on the router, and shows with vornelctl
# what it found and what it enforces, then what it reported. Then follows the daemon's log until
# Ctrl-C. Everything it creates is removed on exit; the machine's own network namespace is not
# touched.
#
# VORNEL_BUILD_DIR picks another build tree than build/; VORNEL_FIREWALL=nftables has the daemon
# enforce with its nftables table instead of ipsets and iptables.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$PROJECT_ROOT/tools/lib/common.sh"

require_root
install_packages "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"
BUILD_DIR=${VORNEL_BUILD_DIR:-$PROJECT_ROOT/build}
FIREWALL=${VORNEL_FIREWALL:-iptables}
# Only the daemon and its client: the test and benchmark libraries need not be installed for
# the main job.
build_tree "$BUILD_DIR" --target vornel -DVORNEL_TESTS=OFF -DVORNEL_BENCH=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)" --target vornelctl

source "$PROJECT_ROOT/tools/lib/homenet.sh"
source "$PROJECT_ROOT/tools/lib/homenet_daemon.sh"

WORK=$(mktemp -d /tmp/vornel-demo-XXXXXX)

cleanup() {
    trap - EXIT INT TERM
    echo "Cleaning up"
    if [ -n "$VORNEL_PID" ] && kill -0 "$VORNEL_PID" 2>/dev/null; then
        echo "Stopping the daemon (SIGTERM)"
    fi
    homenet_down || true
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; exit 130' INT TERM

section() {
    printf '\n=== %s ===\n' "$*"
}

# Runs before any device joins, so that the daemon sees every DHCP exchange from the start.
start_daemon() {
    # shellcheck source=/dev/null
    source "$WORK/homenet.env"
    vornel_write_config "$WORK" FirewallBackend="$FIREWALL" ControlSocket="$WORK/control.sock"
    section "Starting the daemon ($FIREWALL backend)"
    echo "$BUILD_DIR/vornel -n -c $WORK/vornel.yml in namespace $HN_ROUTER_NS"
    vornel_start "$BUILD_DIR/vornel" "$WORK"
    echo "Daemon pid $VORNEL_PID is listening; log in $WORK/vornel.log"
}

# vornelctl asks the running daemon over its control socket, as an administrator would; a
# failure is shown and the demo goes on.
vornelctl() {
    "$BUILD_DIR/vornelctl" -s "$WORK/control.sock" "$@" || echo "(vornelctl: exit status $?)"
}

show_devices() {
    section "Devices found (vornelctl devices)"
    vornelctl devices
}

show_profiles() {
    section "Profiles, their sets and counters (vornelctl profiles)"
    vornelctl profiles
}

show_enforcement() {
    if [ "$FIREWALL" = nftables ]; then
        section "Sets and rules in the router (nft list table inet vornel)"
        homenet_exec router nft list table inet vornel
        return
    fi
    section "Kernel sets in the router (ipset list)"
    homenet_exec router ipset list
    section "Rules in the router (iptables -S VORNEL; ip6tables -S VORNEL)"
    homenet_exec router iptables -S VORNEL
    homenet_exec router ip6tables -S VORNEL
}

show_reachability() {
    section "Who reaches what (HTTP from the device's namespace)"
    local device url code
    printf '%-10s %-32s %s\n' device url result
    for device in camera windows; do
        for url in http://cloud.vistacam.example/ http://news.example/; do
            code=$(homenet_exec "$device" curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
                "$url" || true)
            if [ "$code" = 200 ]; then
                printf '%-10s %-32s %s\n' "$device" "$url" OK
            else
                printf '%-10s %-32s %s\n' "$device" "$url" "BLOCKED (HTTP status ${code:-none})"
            fi
        done
    done
    echo
    echo "The camera's own attempts over time (HTTP status 000: no answer):"
    tail -n 8 "$HN_CAMERA_LOG" | sed 's/^/  /'
}

show_reports() {
    section "Reports at the collector (after SIGUSR2)"
    local log="$HN_COLLECTOR_DIR/requests.log"
    vornel_send_reports || true
    echo "Requests received:"
    sed 's/^/  /' "$log" 2>/dev/null || echo "  (none)"
    "$VORNEL_PYTHON" - "$HN_COLLECTOR_DIR" "$WORK/DeviceProfiles.json" <<'EOF'
import glob, json, os, sys
directory, profiles_path = sys.argv[1:]
with open(profiles_path) as f:
    profiles = {p["DeviceProfileUuid"]: (p.get("Manufacturer", "") + p.get("Model", "")).strip()
                for p in json.load(f)}
bodies = sorted(glob.glob(os.path.join(directory, "*.json")),
                key=lambda p: int(os.path.basename(p).split("-")[0]))
if not bodies:
    print("No bodies received.")
for path in bodies:
    name = os.path.basename(path)
    with open(path) as f:
        body = json.load(f)
    print(f"\n{name} ({os.path.getsize(path)} bytes, {len(body)} entries)")
    for entry in body:
        if name.endswith("-uploaddevices.json"):
            said = [k for k in sorted(entry) if entry[k] and k not in ("MacOid", "DhcpHostname")]
            print(f"  MacOid {entry.get('MacOid', '')}  host name {entry.get('DhcpHostname') or '-'}"
                  f"  with: {', '.join(said) or '-'}")
        else:
            uuid = entry.get("DeviceProfileUuid", "")
            print(f"  {profiles.get(uuid, uuid)}: {', '.join(sorted(entry.get('TrafficStats', [])))}")
EOF
}

section "Building the home network"
homenet_up "$WORK" start_daemon
# shellcheck source=/dev/null
source "$WORK/homenet.env"
for device in $HN_DEVICES; do
    upper=${device^^}
    mac_var="HN_${upper}_MAC"
    ip_var="HN_${upper}_IP"
    printf '  %-8s %s  %s\n' "$device" "${!mac_var}" "${!ip_var}"
done

section "Waiting for the daemon to learn the network (at most 90 s)"
vornel_wait_for_discovery "$WORK" 90 || echo "Showing what there is"
# SIGUSR1: one more match run, so that every device shows the profile it holds by now.
vornel_fresh_dump "$WORK" || true
show_devices
show_enforcement
show_reachability
# After the camera's attempts at the news site, so that its blocked counter shows them.
show_profiles
show_reports
# Last, so that it shows the uploads as well.
section "The daemon's own view (vornelctl status)"
vornelctl status

section "The daemon's log follows (Ctrl-C stops everything and cleans up)"
tail -n 5 -F --pid="$VORNEL_PID" "$WORK/vornel.log" || true
echo "The daemon ended"
