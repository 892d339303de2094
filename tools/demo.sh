#!/usr/bin/env bash
# The daemon's main job on a fresh Debian 12 machine, as root: installs what it needs, builds,
# builds a virtual home network in network namespaces (a router with a LAN bridge and a WAN
# link, an internet side with name server, web servers and the report collector, and five
# devices running real software), runs build/vornel -n on the router, and shows what it found,
# what it enforces and what it reported. Then follows the daemon's log until Ctrl-C. Everything
# it creates is removed on exit; the machine's own network namespace is not touched.
#
# VORNEL_BUILD_DIR picks another build tree than build/.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$PROJECT_ROOT/tools/lib/common.sh"

require_root
install_packages "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"
BUILD_DIR=${VORNEL_BUILD_DIR:-$PROJECT_ROOT/build}
# Only the daemon: the test and benchmark libraries need not be installed for the main job.
build_tree "$BUILD_DIR" --target vornel -DVORNEL_TESTS=OFF -DVORNEL_BENCH=OFF

source "$PROJECT_ROOT/tools/lib/homenet.sh"

WORK=$(mktemp -d /tmp/vornel-demo-XXXXXX)
DAEMON_PID=""
PYTHON=/usr/bin/python3

cleanup() {
    trap - EXIT INT TERM
    echo "Cleaning up"
    if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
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

# The sample configuration with the demo's interfaces, short timers and every file in WORK.
write_config() {
    local -A values=(
        [DeviceProfilesFile]="$WORK/DeviceProfiles.json"
        [MatchFile]="$WORK/DeviceMatches.json"
        [DumpFile]="$WORK/DeviceDump.json"
        [DnsCacheFile]="$WORK/DnsCache.json"
        [ClientApiCertFile]="$HN_CLIENT_CERT"
        [ClientApiKeyFile]="$HN_CLIENT_KEY"
        [SignatureCertFile]="$WORK/vornelsignature.pem"
        [FirewallRulesFile]="$WORK/iptables.rules"
        [FirewallBlockTraffic]=true
        [PidFile]="$WORK/vornel.pid"
        [LanInterfaces]="[$HN_LAN_IF]"
        [WanInterfaces]="[$HN_WAN_IF]"
        [MatchInterval]=10
        [DeviceReportInterval]=30
        [TrafficReportInterval]=30
        [WsDiscoveryProbeInterval]=15
        [PruneInterval]=3600
    )
    local key script=()
    for key in "${!values[@]}"; do
        if ! grep -q "^$key: " "$PROJECT_ROOT/vornel.yml.sample"; then
            echo "demo: vornel.yml.sample has no line for $key" >&2
            return 1
        fi
        script+=(-e "s|^$key: .*|$key: ${values[$key]}|")
    done
    sed "${script[@]}" "$PROJECT_ROOT/vornel.yml.sample" >"$WORK/vornel.yml"
    cp "$PROJECT_ROOT/DeviceProfiles.json.sample" "$WORK/DeviceProfiles.json"
}

# Runs before any device joins, so that the daemon sees every DHCP exchange from the start.
start_daemon() {
    # shellcheck source=/dev/null
    source "$WORK/homenet.env"
    write_config
    section "Starting the daemon"
    echo "$BUILD_DIR/vornel -n -c $WORK/vornel.yml in namespace $HN_ROUTER_NS"
    homenet_spawn router "$WORK/vornel.log" "$BUILD_DIR/vornel" -n -c "$WORK/vornel.yml"
    DAEMON_PID=$HOMENET_LAST_PID
    # The mDNS listener is the last socket but one that it opens.
    local tries
    for ((tries = 0; tries < 200; tries++)); do
        if homenet_exec router ss -Hlunp "sport = :5353" | grep -q "pid=$DAEMON_PID,"; then
            echo "Daemon pid $DAEMON_PID is listening; log in $WORK/vornel.log"
            return 0
        fi
        kill -0 "$DAEMON_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "demo: the daemon did not come up; its log:" >&2
    cat "$WORK/vornel.log" >&2
    return 1
}

# Whether the dump shows the camera matched and the printer, the media server and the Windows
# host with their mDNS, SSDP and WS-Discovery data; prints what is still missing.
dump_complete() {
    "$PYTHON" - "$WORK/DeviceDump.json" "$HN_CAMERA_MAC" "$HN_PRINTER_MAC" \
        "$HN_MEDIA_MAC" "$HN_WINDOWS_MAC" <<'EOF'
import json, sys
path, camera, printer, media, windows = sys.argv[1:]
try:
    with open(path) as f:
        hosts = {h["MacAddress"]: h for h in (json.load(f) or [])}
except (OSError, ValueError):
    hosts = {}
wanted = [("camera matched", camera, "DeviceProfileUuid"),
          ("printer's mDNS", printer, "MdnsModelName"),
          ("media server's SSDP description", media, "SsdpModelName"),
          ("Windows host's WS-Discovery", windows, "WsDiscoveryTypes")]
missing = [what for what, mac, key in wanted if not hosts.get(mac.upper(), {}).get(key)]
print("waiting for: " + ", ".join(missing) if missing else "complete")
sys.exit(1 if missing else 0)
EOF
}

wait_for_discovery() {
    section "Waiting for the daemon to learn the network (at most 90 s)"
    local start=$SECONDS status
    while :; do
        if status=$(dump_complete); then
            echo "After $((SECONDS - start)) s: everything is there"
            return 0
        fi
        if ((SECONDS - start >= 90)); then
            echo "After 90 s, still $status; showing what there is"
            return 0
        fi
        kill -0 "$DAEMON_PID" 2>/dev/null || {
            echo "demo: the daemon ended; its log:" >&2
            cat "$WORK/vornel.log" >&2
            return 1
        }
        printf '  %3d s: %s\n' "$((SECONDS - start))" "$status"
        sleep 5
    done
}

# SIGUSR1 makes the daemon match and write the dump; waits until the file has been rewritten.
fresh_dump() {
    local before tries
    before=$(stat -c %Y.%s "$WORK/DeviceDump.json" 2>/dev/null || echo none)
    sleep 1 # so that a rewrite shows in the modification time
    kill -USR1 "$DAEMON_PID"
    for ((tries = 0; tries < 100; tries++)); do
        [ "$(stat -c %Y.%s "$WORK/DeviceDump.json" 2>/dev/null || echo none)" != "$before" ] && return 0
        sleep 0.1
    done
    echo "demo: no fresh dump after SIGUSR1" >&2
}

show_devices() {
    section "Devices found (DeviceDump.json after SIGUSR1)"
    "$PYTHON" - "$WORK/DeviceDump.json" "$WORK/DeviceProfiles.json" "$WORK/homenet.env" <<'EOF'
import json, shlex, sys
dump_path, profiles_path, env_path = sys.argv[1:]
with open(dump_path) as f:
    hosts = json.load(f) or []
with open(profiles_path) as f:
    profiles = {p["DeviceProfileUuid"]: (p.get("Manufacturer", "") + p.get("Model", "")).strip()
                for p in json.load(f)}
env = {}
with open(env_path) as f:
    for line in f:
        key, _, value = line.rstrip("\n").partition("=")
        env[key] = (shlex.split(value) or [""])[0]
roles = {env[f"HN_{d.upper()}_MAC"].upper(): d for d in env["HN_DEVICES"].split()}

rows = [("device", "MAC", "IPv4", "DHCP host name", "DHCP vendor", "profile matched")]
for h in hosts:
    uuid = h.get("DeviceProfileUuid", "")
    rows.append((roles.get(h["MacAddress"], "?"), h["MacAddress"], h.get("Ipv4Address", ""),
                 h.get("DhcpHostname", ""), h.get("DhcpVendor", ""),
                 (profiles.get(uuid, "unknown profile") + " (" + uuid + ")") if uuid else "-"))
widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
for n, r in enumerate(rows):
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if n == 0:
        print("  ".join("-" * w for w in widths))

groups = [("mDNS", ["MdnsHostname", "MdnsManufacturer", "MdnsModelName", "MdnsOs", "MdnsHw",
                    "MdnsDeviceUrl"]),
          ("SSDP", ["SsdpFriendlyName", "SsdpManufacturer", "SsdpModelName", "SsdpDeviceType",
                    "SsdpSerialNumber", "SsdpServer", "SsdpLocation"]),
          ("WS-Discovery", ["WsDiscoveryTypes", "WsDiscoveryXaddrs"])]
for h in hosts:
    print(f"\n{roles.get(h['MacAddress'], '?')} ({h['MacAddress']}):")
    shown = False
    for name, keys in groups:
        for key in keys:
            if h.get(key):
                print(f"  {name:<13}{key:<18}{h[key]}")
                shown = True
    if h.get("DnsQueries"):
        print(f"  {'DNS':<13}{'names asked for':<18}{h['DnsQueries'].strip()}")
        shown = True
    if not shown:
        print("  (no discovery data and no DNS questions)")
EOF
}

show_enforcement() {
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
    local log="$HN_COLLECTOR_DIR/requests.log" before tries
    before=$(wc -l <"$log" 2>/dev/null || echo 0)
    kill -USR2 "$DAEMON_PID"
    for ((tries = 0; tries < 200; tries++)); do
        (($(wc -l <"$log" 2>/dev/null || echo 0) >= before + 2)) && break
        sleep 0.1
    done
    echo "Requests received:"
    sed 's/^/  /' "$log" 2>/dev/null || echo "  (none)"
    "$PYTHON" - "$HN_COLLECTOR_DIR" "$WORK/DeviceProfiles.json" <<'EOF'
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

wait_for_discovery
fresh_dump
show_devices
show_enforcement
show_reachability
show_reports

section "The daemon's log follows (Ctrl-C stops everything and cleans up)"
tail -n 5 -F --pid="$DAEMON_PID" "$WORK/vornel.log" || true
echo "The daemon ended"
