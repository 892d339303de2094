# shellcheck shell=bash
# The daemon on the virtual home network (tools/lib/homenet.sh): its configuration, its start in
# the router namespace, and the waits that the demo and the end-to-end tests share. Sourced,
# after homenet.sh; the functions that take no HN_... values from their caller need
# WORKDIR/homenet.env sourced first.
#
#   vornel_write_config RUNDIR [KEY=VALUE...]
#                     writes RUNDIR/vornel.yml: the sample configuration with the home network's
#                     interfaces, short timers, blocking on and every file in RUNDIR; KEY=VALUE
#                     pairs replace further lines. Copies the sample profiles to RUNDIR unless
#                     RUNDIR already has a profiles file.
#   vornel_start BINARY RUNDIR [NAME=VALUE...]
#                     starts BINARY -n -c RUNDIR/vornel.yml in the router namespace with the
#                     given environment, output to RUNDIR/vornel.log; waits until it listens and
#                     sets VORNEL_PID
#   vornel_discovery_status RUNDIR
#                     prints what the dump still lacks; status 0 once nothing
#   vornel_wait_for_discovery RUNDIR SECONDS
#                     waits for a complete dump; status 1 when SECONDS pass first
#   vornel_fresh_dump RUNDIR
#                     sends SIGUSR1 and waits until the dump has been rewritten
#   vornel_send_reports
#                     sends SIGUSR2 and waits until the collector has two more requests

VORNEL_PID=""
VORNEL_PYTHON=/usr/bin/python3
VORNEL_SAMPLES=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

vornel_write_config() {
    local run=$1
    shift
    local -A values=(
        [DeviceProfilesFile]="$run/DeviceProfiles.json"
        [MatchFile]="$run/DeviceMatches.json"
        [DumpFile]="$run/DeviceDump.json"
        [DnsCacheFile]="$run/DnsCache.json"
        [ClientApiCertFile]="$HN_CLIENT_CERT"
        [ClientApiKeyFile]="$HN_CLIENT_KEY"
        [SignatureCertFile]="$run/vornelsignature.pem"
        [FirewallRulesFile]="$run/iptables.rules"
        [FirewallBlockTraffic]=true
        [PidFile]="$run/vornel.pid"
        [UploadCopyFolder]="$run"
        [ControlSocket]="$run/control.sock"
        [LanInterfaces]="[$HN_LAN_IF]"
        [WanInterfaces]="[$HN_WAN_IF]"
        [MatchInterval]=10
        [DeviceReportInterval]=30
        [TrafficReportInterval]=30
        [WsDiscoveryProbeInterval]=15
        [PruneInterval]=3600
    )
    local pair key script=()
    for pair in "$@"; do
        values[${pair%%=*}]=${pair#*=}
    done
    for key in "${!values[@]}"; do
        if ! grep -q "^$key: " "$VORNEL_SAMPLES/vornel.yml.sample"; then
            echo "vornel_write_config: vornel.yml.sample has no line for $key" >&2
            return 1
        fi
        script+=(-e "s|^$key: .*|$key: ${values[$key]}|")
    done
    sed "${script[@]}" "$VORNEL_SAMPLES/vornel.yml.sample" >"$run/vornel.yml"
    if [ ! -e "$run/DeviceProfiles.json" ]; then
        cp "$VORNEL_SAMPLES/DeviceProfiles.json.sample" "$run/DeviceProfiles.json"
    fi
}

# The mDNS listener is the last socket but one that the daemon opens.
vornel_listens() {
    homenet_exec router ss -Hlunp "sport = :5353" | grep -q "pid=$VORNEL_PID,"
}

vornel_start() {
    local binary=$1 run=$2
    shift 2
    homenet_spawn router "$run/vornel.log" env "$@" "$binary" -n -c "$run/vornel.yml"
    VORNEL_PID=$HOMENET_LAST_PID
    homenet_poll "$VORNEL_PID" 30 vornel_listens && return 0
    echo "vornel_start: the daemon did not come up; its log:" >&2
    cat "$run/vornel.log" >&2
    return 1
}

vornel_discovery_status() {
    "$VORNEL_PYTHON" - "$1/DeviceDump.json" "$HN_CAMERA_MAC" "$HN_PRINTER_MAC" \
        "$HN_MEDIA_MAC" "$HN_WINDOWS_MAC" "$HN_TABLET_MAC" <<'EOF'
import json, sys
path, camera, printer, media, windows, tablet = sys.argv[1:]
try:
    with open(path) as f:
        hosts = {h["MacAddress"]: h for h in (json.load(f) or [])}
except (OSError, ValueError):
    hosts = {}
wanted = [("camera matched", camera, "DeviceProfileUuid"),
          ("printer's mDNS", printer, "MdnsModelName"),
          ("media server's SSDP description", media, "SsdpModelName"),
          ("Windows host's WS-Discovery", windows, "WsDiscoveryTypes"),
          ("tablet's IPv6 address", tablet, "Ipv6Address")]
missing = [what for what, mac, key in wanted if not hosts.get(mac.upper(), {}).get(key)]
print("waiting for: " + ", ".join(missing) if missing else "complete")
sys.exit(1 if missing else 0)
EOF
}

vornel_wait_for_discovery() {
    local run=$1 seconds=$2 start=$SECONDS status
    while :; do
        if status=$(vornel_discovery_status "$run"); then
            echo "After $((SECONDS - start)) s: everything is there"
            return 0
        fi
        if ((SECONDS - start >= seconds)); then
            echo "After $seconds s, still $status"
            return 1
        fi
        if ! kill -0 "$VORNEL_PID" 2>/dev/null; then
            echo "The daemon ended; its log:" >&2
            cat "$run/vornel.log" >&2
            return 1
        fi
        printf '  %3d s: %s\n' "$((SECONDS - start))" "$status"
        sleep 5
    done
}

vornel_fresh_dump() {
    local dump="$1/DeviceDump.json" before tries
    # Every write replaces the file by a new one, so its inode number tells a rewrite.
    before=$(stat -c %i "$dump" 2>/dev/null || echo none)
    kill -USR1 "$VORNEL_PID"
    for ((tries = 0; tries < 100; tries++)); do
        [ "$(stat -c %i "$dump" 2>/dev/null || echo none)" != "$before" ] && return 0
        sleep 0.1
    done
    echo "vornel_fresh_dump: no fresh dump after SIGUSR1" >&2
    return 1
}

vornel_collector_requests() {
    wc -l <"$HN_COLLECTOR_DIR/requests.log" 2>/dev/null || echo 0
}

vornel_send_reports() {
    local before tries
    before=$(vornel_collector_requests)
    kill -USR2 "$VORNEL_PID"
    for ((tries = 0; tries < 300; tries++)); do
        (($(vornel_collector_requests) >= before + 2)) && return 0
        sleep 0.1
    done
    echo "vornel_send_reports: the collector got $(($(vornel_collector_requests) - before))" \
        "of two requests after SIGUSR2" >&2
    return 1
}
