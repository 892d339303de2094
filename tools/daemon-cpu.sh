#!/usr/bin/env bash
# CPU the daemon spends per captured frame, against `tcpdump -w /dev/null` capturing the same
# frames on the same interface at the same time, with the caps of vornel.yml.sample and the
# tables full. Run as root:
#
#   bash tools/daemon-cpu.sh [--rates "50000 200000 400000"] [--seconds S] [--kinds "lan wan"]
#                            [--cpus DAEMON,TCPDUMP,SENDER,SENDER] [BINARY]
#
# BINARY is the daemon (default: build-rel/vornel, a Release build). The script builds a router
# namespace with a LAN veth lan0 (192.168.50.1/24) to a device namespace and a WAN veth wan0
# (198.51.100.2/24) to an upstream namespace (198.51.100.1), starts the daemon there with the
# sample's configuration and profiles (no report uploads, match runs and probes out of the way,
# a prune every second: the prune is where the daemon reads its capture ring's statistics), and
# pins the daemon, tcpdump and two senders to one CPU each (default 2, 4, 6 and 8). The senders
# (tools/frame_blast.c, built into the work directory), half the rate each, send for each kind
# and rate for S seconds (default 4):
#   lan  DNS queries of 250 LAN devices (a MAC address and address each) to the router, every
#        name new;
#   wan  the router's own queries leaving wan0 for the upstream, each followed by the
#        upstream's answer (a CNAME to a new CDN name, its IPv4 address and, for every other
#        name, an IPv6 address); the rate counts both frames.
# Before the rounds, one untimed round of each kind fills the tables past their caps (hosts'
# query names, address and CNAME records). For every round, tcpdump -w /dev/null starts on the
# kind's interface (lan0 or wan0), the daemon's and tcpdump's CPU time are read before the send
# and again once both have gone idle after it (utime+stime of /proc/PID/stat, and the
# scheduler's account in /proc/PID/task/*/schedstat, exact to the nanosecond where the ticks of
# utime+stime are too coarse for tcpdump's few milliseconds), and the daemon's counters
# "capture.<if>.packets" and "capture.<if>.drops" (its ring's statistics, from the "Dropped
# input counters" line SIGUSR1 logs) are read before and after. Printed per round: frames sent,
# the frames the daemon's ring took and dropped, its CPU microseconds per frame it processed
# (taken less dropped), tcpdump's frames captured and dropped and its microseconds per frame
# captured, and the ratio of the two (goal at most 5), from the scheduler's account and from
# utime+stime. Run time about 2 minutes.
# Exit status 0 when every round was measured, 1 when not. Every namespace and process it made
# is removed at the end, also on failure or Ctrl-C.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/lib/common.sh
source "$PROJECT_ROOT/tools/lib/common.sh"
# shellcheck source=tools/lib/homenet.sh
source "$PROJECT_ROOT/tools/lib/homenet.sh"
# shellcheck source=tools/lib/homenet_daemon.sh
source "$PROJECT_ROOT/tools/lib/homenet_daemon.sh"

RATES="50000 200000 400000"
SECONDS_PER_RATE=4
KINDS="lan wan"
CPUS="2,4,6,8"
BINARY=""
DEVICES=250
ROUTER_LAN_IP=192.168.50.1
ROUTER_WAN_IP=198.51.100.2
UPSTREAM_IP=198.51.100.1

usage() { script_usage "$@"; }

while [ $# -gt 0 ]; do
    case "$1" in
    --rates) RATES=$2 && shift 2 ;;
    --seconds) SECONDS_PER_RATE=$2 && shift 2 ;;
    --kinds) KINDS=$2 && shift 2 ;;
    --cpus) CPUS=$2 && shift 2 ;;
    -h | --help) usage 0 ;;
    -*) usage ;;
    *) BINARY=$1 && shift ;;
    esac
done
BINARY=${BINARY:-$PROJECT_ROOT/build-rel/vornel}
require_root
BINARY=$(measured_binary daemon-cpu "$BINARY")
command -v tcpdump >/dev/null || install_packages tcpdump
command -v cc >/dev/null || install_packages build-essential
IFS=, read -r CPU_DAEMON CPU_TCPDUMP CPU_SENDER CPU_SENDER2 <<<"$CPUS"
SENDER_CPUS=("$CPU_SENDER" "${CPU_SENDER2:-$CPU_SENDER}")

HOMENET_PREFIX="vcpu-$$"
homenet_measuring_work daemon-cpu vperf-cpu
TCPDUMP_PID=""
BLAST="$WORK/frame_blast"
cc -O2 -o "$BLAST" "$PROJECT_ROOT/tools/frame_blast.c" || fail "could not build the sender"

# --- the network -----------------------------------------------------------------------------

homenet_add_router_device_wan
router=${HOMENET_NS[router]}
device=${HOMENET_NS[device]}
wan=${HOMENET_NS[wan]}
ip -n "$router" link add lan0 type veth peer name eth0 netns "$device"
ip -n "$router" addr add "$ROUTER_LAN_IP/24" dev lan0
ip -n "$router" link set lan0 up
ip -n "$device" link set eth0 up
homenet_measuring_wan "$router" "$wan"
homenet_netns_etc "$router" "$ROUTER_LAN_IP"
homenet_vornel_chains "$router"
# Nobody listens for the queries and answers: they end in the kernels quietly (no ICMP), after
# the captures have seen them.
ip netns exec "$router" iptables -A INPUT -p udp --dport 53 -j DROP
ip netns exec "$router" iptables -A INPUT -p udp --sport 53 -j DROP
ip netns exec "$wan" iptables -A INPUT -p udp --dport 53 -j DROP
ROUTER_LAN_MAC=$(ip netns exec "$router" cat /sys/class/net/lan0/address)
ROUTER_WAN_MAC=$(ip netns exec "$router" cat /sys/class/net/wan0/address)
UPSTREAM_MAC=$(ip netns exec "$wan" cat /sys/class/net/uplink0/address)

# --- the daemon ------------------------------------------------------------------------------

HN_LAN_IF=lan0 HN_WAN_IF=wan0 HN_CLIENT_CERT="$RUN/none.pem" HN_CLIENT_KEY="$RUN/none.key" \
    vornel_write_config "$RUN" MatchInterval=3600 DeviceReportInterval=0 \
    TrafficReportInterval=3600 WsDiscoveryProbeInterval=0 PruneInterval=1
echo "Starting $BINARY in namespace $router (caps of vornel.yml.sample):"
grep -E '^Max[A-Za-z]+: ' "$RUN/vornel.yml" | tr '\n' ' '
echo
vornel_start "$BINARY" "$RUN" || fail "the daemon did not start"
taskset -a -p -c "$CPU_DAEMON" "$VORNEL_PID" >/dev/null

# utime+stime of PID in clock ticks (all its threads).
cpu_ticks() {
    awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
# The nanoseconds PID's threads have run (the scheduler's own account, /proc/PID/task/*/schedstat):
# the ticks of utime+stime are too coarse for tcpdump's few milliseconds in a round.
cpu_nanoseconds() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ total += $1 } END { printf "%.0f\n", total }'
}
# Waits until PID has used no CPU for 0.4 s (it has caught up with what was sent).
wait_idle() {
    local pid=$1 before after tries
    after=$(cpu_ticks "$pid")
    for ((tries = 0; tries < 300; tries++)); do
        before=$after
        sleep 0.4
        after=$(cpu_ticks "$pid")
        [ "$after" = "$before" ] && return 0
    done
    return 1
}
# The value of counter NAME in the last "Dropped input counters" line of the log, 0 when absent.
logged_counter() {
    grep -a 'Dropped input counters:' "$RUN/vornel.log" | tail -1 |
        sed -n "s/.*[:,] $1 \([0-9]*\).*/\1/p" | grep . || echo 0
}
signals_logged() {
    grep -ac 'Processing signal event SIGUSR1' "$RUN/vornel.log" || true
}
# Sends SIGUSR1 and waits until the daemon has logged it and written its files.
usr1() {
    local before tries
    before=$(signals_logged)
    kill -USR1 "$VORNEL_PID"
    for ((tries = 0; tries < 100; tries++)); do
        (($(signals_logged) > before)) && break
        sleep 0.1
    done
    wait_idle "$VORNEL_PID" || true
}
# The counters with the ring's statistics up to now: a signal wakes the daemon, which prunes
# (and reads the ring) after handling it once a second has passed; the last one logs them.
fresh_counters() {
    usr1
    sleep 2.1
    usr1
    sleep 0.2
    usr1
}
# Sends KIND at RATE frames/s for SECONDS from two senders (one on each sender CPU, half the
# rate each: one alone cannot hand 400k frames/s to two captures) and prints "sent N frames in
# S s", their sum and the longer time.
blast() {
    local kind=$1 rate=$2 seconds=$3 run=$4 half part pids=() cpu
    half=$((rate / 2))
    for part in 0 1; do
        cpu=${SENDER_CPUS[$part]}
        if [ "$kind" = lan ]; then
            ip netns exec "$device" taskset -c "$cpu" "$BLAST" lan eth0 "$ROUTER_LAN_MAC" \
                "$ROUTER_LAN_IP" "$DEVICES" "$half" "$seconds" "$run$part" >"$WORK/blast-$part" &
        else
            ip netns exec "$router" taskset -c "$cpu" "$BLAST" wan wan0 "$ROUTER_WAN_MAC" \
                "$ROUTER_WAN_IP" "/run/netns/$wan" uplink0 "$UPSTREAM_MAC" "$UPSTREAM_IP" \
                "$half" "$seconds" "$run$part" >"$WORK/blast-$part" &
        fi
        pids+=($!)
    done
    wait "${pids[@]}" || fail "the sender failed"
    awk '{ sent += $2; if ($5 > took) took = $5 } END { printf "sent %d frames in %.3f s\n", sent, took }' \
        "$WORK/blast-0" "$WORK/blast-1"
}
interface_of() {
    [ "$1" = lan ] && echo lan0 || echo wan0
}

# --- filling the tables ----------------------------------------------------------------------

read -ra KIND_LIST <<<"$KINDS"
round=0
for kind in "${KIND_LIST[@]}"; do
    round=$((round + 1))
    echo "Filling the tables: $kind, 50000 frames/s for 3 s: $(blast "$kind" 50000 3 "$round")"
done
wait_idle "$VORNEL_PID" || fail "the daemon does not go idle"
fresh_counters
kill -0 "$VORNEL_PID" 2>/dev/null || fail "the daemon ended while filling its tables"
grep -a 'Dropped input counters:' "$RUN/vornel.log" | tail -1 | sed 's/.*counters: /  counters: /'

# --- the rounds ------------------------------------------------------------------------------

ticks_per_second=$(getconf CLK_TCK)
ROWS=()
read -ra RATE_LIST <<<"$RATES"
for kind in "${KIND_LIST[@]}"; do
    iface=$(interface_of "$kind")
    for rate in "${RATE_LIST[@]}"; do
        round=$((round + 1))
        dump_log="$WORK/tcpdump-$round.log"
        homenet_spawn router "$dump_log" taskset -c "$CPU_TCPDUMP" tcpdump -i "$iface" -n -B 16384 \
            -w /dev/null
        TCPDUMP_PID=$HOMENET_LAST_PID
        homenet_wait_for_text "$dump_log" "listening on" 10 "$TCPDUMP_PID" tcpdump ||
            fail "tcpdump did not start"
        packets0=$(logged_counter "capture.$iface.packets")
        drops0=$(logged_counter "capture.$iface.drops")
        daemon0=$(cpu_ticks "$VORNEL_PID")
        dump0=$(cpu_ticks "$TCPDUMP_PID")
        daemon_ns0=$(cpu_nanoseconds "$VORNEL_PID")
        dump_ns0=$(cpu_nanoseconds "$TCPDUMP_PID")

        sent=$(blast "$kind" "$rate" "$SECONDS_PER_RATE" "$round")
        echo "$kind at $rate frames/s: $sent"
        wait_idle "$VORNEL_PID" || fail "the daemon did not catch up"
        wait_idle "$TCPDUMP_PID" || fail "tcpdump did not catch up"
        # libpcap hands over a ring block that is not full after its time-out of a second.
        sleep 1.5
        daemon1=$(cpu_ticks "$VORNEL_PID")
        dump1=$(cpu_ticks "$TCPDUMP_PID")
        daemon_ns1=$(cpu_nanoseconds "$VORNEL_PID")
        dump_ns1=$(cpu_nanoseconds "$TCPDUMP_PID")
        homenet_stop_pid "$TCPDUMP_PID"
        TCPDUMP_PID=""
        fresh_counters
        kill -0 "$VORNEL_PID" 2>/dev/null || fail "the daemon ended during the round"
        packets=$(($(logged_counter "capture.$iface.packets") - packets0))
        drops=$(($(logged_counter "capture.$iface.drops") - drops0))
        captured=$(sed -n 's/^\([0-9]*\) packets captured$/\1/p' "$dump_log")
        dump_drops=$(sed -n 's/^\([0-9]*\) packets dropped by kernel$/\1/p' "$dump_log")
        [ -n "$captured" ] || fail "no statistics from tcpdump: $(cat "$dump_log")"
        took=${sent##* in }
        took=${took%% *}
        sent=${sent#sent }
        sent=${sent%% *}
        ROWS+=("$(awk -v kind="$kind" -v rate="$rate" -v sent="$sent" -v packets="$packets" \
            -v drops="$drops" -v took="$took" -v d="$((daemon1 - daemon0))" -v t="$((dump1 - dump0))" \
            -v dns="$((daemon_ns1 - daemon_ns0))" -v tns="$((dump_ns1 - dump_ns0))" \
            -v captured="$captured" -v tdrops="${dump_drops:-0}" -v hz="$ticks_per_second" '
            BEGIN {
                taken = packets - drops
                dus = taken > 0 ? dns / 1e3 / taken : 0
                tus = captured > 0 ? tns / 1e3 / captured : 0
                dticks = taken > 0 ? d / hz * 1e6 / taken : 0
                tticks = captured > 0 ? t / hz * 1e6 / captured : 0
                printf "%-4s %7d %7d %8d %8d %7d %8.3f %8d %6d %8.3f %6s %6s\n", kind, rate,
                    sent / took, sent, packets, drops, dus, captured, tdrops, tus,
                    (tus > 0 ? sprintf("%.1f", dus / tus) : "-"),
                    (tticks > 0 ? sprintf("%.1f", dticks / tticks) : "-")
            }')")
        echo "  ${ROWS[-1]}"
    done
done

echo
echo "CPU per captured frame, the daemon (sample caps, tables full) against tcpdump -w /dev/null"
printf '%-4s %7s %7s %8s %8s %7s %8s %8s %6s %8s %6s %6s\n' kind rate/s sent/s sent ring drops \
    "us/frame" tcpdump drops "us/frame" ratio "stat"
for row in "${ROWS[@]}"; do
    echo "$row"
done
echo "(rate/s: the rate asked for; sent/s: the sender's own; ring: frames the daemon's capture"
echo " ring took on the kind's interface; drops: those the ring dropped (capture.<if>.drops);"
echo " us/frame: the daemon's CPU time over the frames it processed (ring - drops); tcpdump:"
echo " frames it captured; drops: those its buffer dropped; us/frame: its CPU time over those"
echo " captured; ratio: daemon over tcpdump (goal <= 5), CPU time from the scheduler's account;"
echo " stat: the same ratio from utime+stime of /proc/PID/stat, in ticks of 1/$ticks_per_second s)"
grep -a 'Dropped input counters:' "$RUN/vornel.log" | tail -1 | sed 's/.*counters: /the daemon'"'"'s counters at the end: /'
