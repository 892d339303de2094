#!/usr/bin/env bash
# The daemon's event-loop latency while a LAN device sends 100 SSDP NOTIFYs per second whose
# LOCATION (alternating between two URLs on the device's own address) leads the daemon into a
# description fetch that never completes. Run as root:
#
#   bash tools/loop-latency.sh [--rate R] [--probes N] [--interval S] [--no-control] [BINARY]
#
# BINARY is the daemon (default: build-perf/vornel, a Release build). The script builds a
# router namespace (LAN bridge with the attacking device, WAN veth to an empty internet
# namespace), starts the daemon there, and measures for each case:
#   none       no attack
#   blackhole  the LOCATION's port drops every packet (a DROP rule in the device's namespace):
#              the fetch never connects
#   silent     a server that accepts the connection and never answers
#   trickle    a server that accepts and answers one byte per second
#   stalled    a control without attack: the daemon is stopped (SIGSTOP) for 50 ms of every
#              180 ms, so the figures must show it (leave it out with --no-control)
# Each attack runs for N*S + 2 seconds (default 50 probes 0.2 s apart: 12 s) at R NOTIFYs per
# second (default 100); from its second second on, tools/signal_latency.py sends SIGUSR1 N
# times, S seconds apart, and times each one until the daemon's log shows that its loop took
# it. Printed per case: median, 90th percentile and maximum latency, signals without an answer
# within 5 s, NOTIFYs sent, what the device saw of the fetches (SYNs dropped, or connections
# accepted) and the movement of the daemon's fetch counters. Run time about 75 s.
# Exit status 0 when everything was measured, 1 when not. Every namespace and process it made
# is removed at the end, also on failure or Ctrl-C.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/lib/common.sh
source "$PROJECT_ROOT/tools/lib/common.sh"
# shellcheck source=tools/lib/homenet.sh
source "$PROJECT_ROOT/tools/lib/homenet.sh"
# shellcheck source=tools/lib/homenet_daemon.sh
source "$PROJECT_ROOT/tools/lib/homenet_daemon.sh"

PYTHON=/usr/bin/python3
ATTACKER="$PROJECT_ROOT/tools/ssdp_attacker.py"
PROBE="$PROJECT_ROOT/tools/signal_latency.py"
RATE=100
PROBES=50
INTERVAL=0.2
CONTROL=1
STALLER=""
BINARY=""
DEVICE_IP=192.168.50.20
DEVICE_MAC=02:00:00:00:01:20

usage() { script_usage "$@"; }

while [ $# -gt 0 ]; do
    case "$1" in
    --rate) RATE=$2 && shift 2 ;;
    --probes) PROBES=$2 && shift 2 ;;
    --interval) INTERVAL=$2 && shift 2 ;;
    --no-control) CONTROL="" && shift ;;
    -h | --help) usage 0 ;;
    -*) usage ;;
    *) BINARY=$1 && shift ;;
    esac
done
BINARY=${BINARY:-$PROJECT_ROOT/build-perf/vornel}
require_root
BINARY=$(measured_binary loop-latency "$BINARY")

# shellcheck disable=SC2317 # run on exit
measuring_cleanup() {
    [ -n "$STALLER" ] && kill "$STALLER" 2>/dev/null && wait "$STALLER" 2>/dev/null
    [ -n "$VORNEL_PID" ] && kill -CONT "$VORNEL_PID" 2>/dev/null
}
homenet_measuring_work loop-latency vperf-latency

# --- the network -----------------------------------------------------------------------------

homenet_one_device_lan "$DEVICE_IP" "$DEVICE_MAC" mcast_snooping 0
router=${HOMENET_NS[router]}
device=${HOMENET_NS[device]}
homenet_netns_etc "$router" 192.168.50.1
homenet_netns_etc "$device" 192.168.50.1
homenet_vornel_chains "$router"

# --- the daemon ------------------------------------------------------------------------------

HN_LAN_IF=br-lan HN_WAN_IF=wan0 HN_CLIENT_CERT="$RUN/none.pem" HN_CLIENT_KEY="$RUN/none.key" \
    vornel_write_config "$RUN" MatchInterval=3600 DeviceReportInterval=0 \
    TrafficReportInterval=3600 WsDiscoveryProbeInterval=0 PruneInterval=3600
echo "Starting $BINARY in namespace $router"
vornel_start "$BINARY" "$RUN" || fail "the daemon did not start"

# The value of counter NAME in the last "Dropped input counters" line of the log, 0 when absent.
logged_counter() {
    { grep -a 'Dropped input counters:' "$RUN/vornel.log" || true; } | tail -1 |
        sed -n "s/.*[:,] $1 \([0-9]*\).*/\1/p" | grep . || echo 0
}
# SIGUSR1: the daemon logs every counter; waits for that line.
fresh_counters() {
    local before tries
    before=$(grep -ac 'Processing signal event SIGUSR1' "$RUN/vornel.log" || true)
    kill -USR1 "$VORNEL_PID"
    for ((tries = 0; tries < 100; tries++)); do
        (($(grep -ac 'Processing signal event SIGUSR1' "$RUN/vornel.log" || true) > before)) && break
        sleep 0.1
    done
    sleep 0.5  # the counters' line follows the dump files
}
FETCH_COUNTERS=(ssdp.fetch-timeout ssdp.fetch-failed ssdp.fetch-queue-full ssdp.fetch-too-large)
declare -A COUNTER_BEFORE=()
counters_before() {
    local name
    for name in "${FETCH_COUNTERS[@]}"; do
        COUNTER_BEFORE[$name]=$(logged_counter "$name")
    done
}
counters_moved() {
    local name delta parts=()
    for name in "${FETCH_COUNTERS[@]}"; do
        delta=$(($(logged_counter "$name") - COUNTER_BEFORE[$name]))
        ((delta != 0)) && parts+=("${name#ssdp.}+$delta")
    done
    echo "${parts[*]:-none}"
}

# --- the cases -------------------------------------------------------------------------------

ATTACK_SECONDS=$(awk -v n="$PROBES" -v s="$INTERVAL" 'BEGIN { print int(n * s + 2.999) }')
ROWS=()
# Stops the daemon for 50 ms of every 180 ms until it is ended itself.
stall_daemon() {
    trap 'kill -CONT "$VORNEL_PID" 2>/dev/null; exit 0' TERM
    while :; do
        kill -STOP "$VORNEL_PID"
        sleep 0.05
        kill -CONT "$VORNEL_PID"
        sleep 0.13
    done
}

CASES=(none blackhole silent trickle)
[ -n "$CONTROL" ] && CASES+=(stalled)
port=8080
for case in "${CASES[@]}"; do
    port=$((port + 1))
    server="" notifier="" observed="-"
    case $case in
    blackhole)
        ip netns exec "$device" iptables -A INPUT -p tcp --dport "$port" -j DROP
        ;;
    silent | trickle)
        homenet_spawn device "$WORK/server-$case.log" "$PYTHON" "$ATTACKER" serve "$DEVICE_IP" \
            "$port" --mode "$case"
        server=$HOMENET_LAST_PID
        homenet_wait_for_text "$WORK/server-$case.log" listening 10 "$server" "the $case server"
        ;;
    esac
    fresh_counters
    counters_before
    case $case in
    none) echo "Case none: no attack" ;;
    stalled) echo "Case stalled (control): no attack, the daemon stopped 50 ms of every 180 ms" ;;
    *) echo "Case $case: LOCATION http://$DEVICE_IP:$port/a.xml and /b.xml" ;;
    esac
    if [ "$case" = stalled ]; then
        stall_daemon &
        STALLER=$!
    elif [ "$case" != none ]; then
        homenet_spawn device "$WORK/notify-$case.log" "$PYTHON" "$ATTACKER" notify "$DEVICE_IP" \
            "$port" --rate "$RATE" --seconds "$ATTACK_SECONDS"
        notifier=$HOMENET_LAST_PID
        sleep 1
    fi
    result=$("$PYTHON" "$PROBE" "$VORNEL_PID" "$RUN/vornel.log" --count "$PROBES" \
        --interval "$INTERVAL") || fail "the daemon ended during case $case"
    if [ -n "$STALLER" ]; then
        kill "$STALLER"
        wait "$STALLER" 2>/dev/null || true
        STALLER=""
        kill -CONT "$VORNEL_PID"
    fi
    echo "  $result"
    sent=0
    if [ -n "$notifier" ]; then
        homenet_poll "$notifier" "$((ATTACK_SECONDS + 10))" homenet_file_has \
            "$WORK/notify-$case.log" sent || fail "the NOTIFY sender did not finish"
        sent=$(sed -n 's/^sent //p' "$WORK/notify-$case.log")
    fi
    # The fetches still running time out (two seconds) before the servers end and the counters
    # are read.
    [ -n "$notifier" ] && sleep 3
    case $case in
    blackhole)
        observed="SYNs-dropped:$(ip netns exec "$device" iptables -L INPUT -v -x -n |
            awk -v port="dpt:$port" '$0 ~ port { print $1; exit }')"
        ;;
    silent | trickle)
        homenet_stop_pid "$server"
        observed=$(sed -n 's/^connections \([0-9]*\) bytes-sent \([0-9]*\)$/connections:\1,bytes:\2/p' \
            "$WORK/server-$case.log")
        ;;
    esac
    fresh_counters
    movement=$(counters_moved)
    echo "  NOTIFYs sent $sent, $observed, counters: $movement"
    read -r _ samples _ median _ p90 _ max _ missed <<<"$result"
    ROWS+=("$case $samples $median $p90 $max $missed $sent $observed $movement")
done

kill -0 "$VORNEL_PID" 2>/dev/null || fail "the daemon ended during the measurement"
echo
echo "Loop latency (SIGUSR1 until the loop logs it) while an SSDP attacker sends $RATE NOTIFYs/s"
printf '%-10s %7s %10s %8s %8s %6s %8s  %-24s %s\n' case samples "median-ms" "p90-ms" "max-ms" \
    missed notifys "the device saw" "fetch counters"
for row in "${ROWS[@]}"; do
    read -r name samples median p90 max missed sent observed movement <<<"$row"
    printf '%-10s %7s %10s %8s %8s %6s %8s  %-24s %s\n' "$name" "$samples" "$median" "$p90" \
        "$max" "$missed" "$sent" "$observed" "$movement"
done
