#!/usr/bin/env bash
# Runs the daemon inside the sandbox of packaging/vornel.service as far as it can be had
# without systemd as PID 1 (a container, a build machine), once per backend and once each as
# root and switching to the user nobody. Run as root:
#
#   bash tools/unit-sandbox.sh [BINARY]
#
# BINARY is the daemon (default: build/vornel). What is applied, by hand, as the unit asks for
# it: the capability bounding set CAP_NET_ADMIN CAP_NET_RAW CAP_SETUID CAP_SETGID CAP_SETPCAP,
# the ambient CAP_NET_ADMIN and CAP_NET_RAW, no new privileges (setpriv); the system call
# allow-list @system-service with EPERM for the rest (tools/lib/syscall_filter.py, libseccomp);
# a read-only /usr, /etc, /boot, /opt, /srv, /var, /root, /home and /run, a read-only /proc/sys
# and /sys, a private /tmp, and one writable state folder (a mount namespace). Not applied:
# ProtectProc, PrivateDevices, ProtectClock, RestrictNamespaces, RestrictSUIDSGID,
# LockPersonality, MemoryDenyWriteExecute, RestrictAddressFamilies. Each run starts the daemon
# in a network namespace of its own with one LAN veth, sends it a DHCP request from a device,
# then SIGHUP, SIGUSR1, SIGUSR2 and SIGTERM, and checks that the firewall is in place, that the
# state files and the report copy were written and that the daemon ended with status 0.
# Prints one PASS or FAIL line per run; exit status 0 when all passed. Everything it made is
# removed at the end.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/lib/common.sh
source "$PROJECT_ROOT/tools/lib/common.sh"
[ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ] && script_usage 0
require_root
install_packages util-linux iproute2 nftables iptables python3 python3-seccomp systemd

BINARY=$(cd "$(dirname "${1:-$PROJECT_ROOT/build/vornel}")" && pwd)/$(basename "${1:-vornel}")
[ -x "$BINARY" ] || { echo "$0: no daemon at $BINARY" >&2; exit 1; }
# Below /var, not /tmp: the sandbox hides the host's /tmp.
WORK=$(mktemp -d /var/tmp/vornel-sandbox.XXXXXX)
chmod 0755 "$WORK"  # the daemon reaches its state folder in it also as nobody
NS=vornel-sandbox-$$
cleanup() {
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
cp "$BINARY" "$WORK/vornel"
cp "$PROJECT_ROOT/tools/lib/syscall_filter.py" "$WORK/"

# A DHCP REQUEST of the device 02:00:00:00:50:10 ("cam"), broadcast out of dev0.
cat >"$WORK/dhcp.py" <<'EOF'
import socket, struct
mac = bytes.fromhex("020000005010")
header = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 1, 1, 6, 0, 0x5010, 0, 0x8000, bytes(4),
                     bytes(4), bytes(4), bytes(4), mac + bytes(10), bytes(64), bytes(128))
options = (b"\x63\x82\x53\x63" + b"\x35\x01\x03" + b"\x32\x04" + bytes([192, 168, 77, 10]) +
           b"\x0c\x03cam" + b"\xff")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"dev0")
s.bind(("0.0.0.0", 68))
s.sendto(header + options, ("255.255.255.255", 67))
EOF

failures=0
run_case() {
    local backend=$1 user=$2 state="$WORK/state-$1-${2:-root}" log="$WORK/$1-${2:-root}.log"
    local problems=()
    ip netns add "$NS"
    ip netns exec "$NS" sh -c 'ip link set lo up && ip link add lan0 type veth peer name dev0 &&
        ip addr add 192.168.77.1/24 dev lan0 && ip link set lan0 up && ip link set dev0 up'
    if [ "$backend" = iptables ]; then
        ip netns exec "$NS" sh -c 'iptables -N VORNEL && ip6tables -N VORNEL'
    fi
    mkdir -p "$state"
    cp "$PROJECT_ROOT/DeviceProfiles.json.sample" "$state/DeviceProfiles.json"
    cat >"$state/vornel.yml" <<EOF
DeviceProfilesFile: $state/DeviceProfiles.json
MatchFile: $state/DeviceMatches.json
DumpFile: $state/DeviceDump.json
DnsCacheFile: $state/DnsCache.json
FirewallRulesFile: $state/iptables.rules
PidFile: $state/vornel.pid
UploadCopyFolder: $state
FirewallBackend: $backend
LanInterfaces: [lan0]
User: "$user"
Group: "$([ -n "$user" ] && echo nogroup)"
DebugHostCache: true
MatchInterval: 3600
DeviceReportInterval: 0
TrafficReportInterval: 0
EOF
    # For a daemon that switches users, the folder is root's (who writes the pid file and the
    # first rules before the switch, without CAP_DAC_OVERRIDE) and writable by its group.
    if [ -n "$user" ]; then
        chown root:nogroup "$state"
        chmod 0770 "$state"
    fi
    ip netns exec "$NS" unshare --mount bash -c '
        set -e
        state=$1; shift
        mount --make-rprivate /
        for dir in /usr /etc /boot /opt /srv /var /root /home /run /proc/sys /sys; do
            [ -d "$dir" ] && mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir"
        done
        mount --bind "$state" "$state" && mount -o remount,bind,rw "$state"
        mount -t tmpfs tmpfs /tmp
        exec setpriv --bounding-set=-all,+net_admin,+net_raw,+setuid,+setgid,+setpcap \
            --inh-caps=-all,+net_admin,+net_raw --ambient-caps=-all,+net_admin,+net_raw \
            --no-new-privs /usr/bin/python3 "$@"' sandbox "$state" "$WORK/syscall_filter.py" \
        "$WORK/vornel" -d -n -c "$state/vornel.yml" >"$log" 2>&1 &
    local pid=$!
    for _ in $(seq 50); do
        grep -q "Vornel: Starting epoll event wait" "$log" && break
        sleep 0.1
    done
    ip netns exec "$NS" python3 "$WORK/dhcp.py"
    sleep 1
    local signal
    for signal in HUP USR1 USR2; do
        kill -"$signal" "$pid" 2>/dev/null || true
        sleep 1
    done
    if [ "$backend" = nftables ]; then
        ip netns exec "$NS" nft list table inet vornel >/dev/null 2>&1 || problems+=("no table inet vornel")
    else
        ip netns exec "$NS" iptables -S VORNEL >/dev/null 2>&1 || problems+=("no VORNEL chain")
    fi
    kill -TERM "$pid" 2>/dev/null || true
    local status=0
    wait "$pid" || status=$?
    [ "$status" = 0 ] || problems+=("exit status $status")
    local file
    for file in DeviceMatches.json DeviceDump.json DnsCache.json; do
        [ -s "$state/$file" ] || problems+=("no $file")
    done
    ls "$state"/v1-uploaddevices-* >/dev/null 2>&1 || problems+=("no report copy")
    grep -q "sysfilter: system call filter loaded" "$log" || problems+=("no system call filter")
    if grep -E "Read-only file system|Operation not permitted|Permission denied|Vornel: .*failed" \
        "$log" >"$WORK/denied"; then
        problems+=("denied: $(head -1 "$WORK/denied")")
    fi
    ip netns del "$NS"
    if [ ${#problems[@]} -eq 0 ]; then
        echo "PASS $backend as ${user:-root}"
    else
        echo "FAIL $backend as ${user:-root}: ${problems[*]} (log follows)"
        sed 's/^/    /' "$log" | tail -20
        failures=$((failures + 1))
    fi
}

for backend in nftables iptables; do
    run_case "$backend" ""
    run_case "$backend" nobody
done
[ "$failures" = 0 ]
