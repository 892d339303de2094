#!/usr/bin/env bash
# Connection-tracking events the daemon loses while a LAN device opens new UDP flows to one
# internet destination at a high pace, against what `conntrack -E` sees. Run as root:
#
#   bash tools/conntrack-loss.sh [--rates "20000 50000"] [--seconds S] [--no-control] [BINARY]
#
# BINARY is the daemon (default: build-perf/vornel, a Release build). The script builds a
# router namespace (LAN bridge with one device, WAN veth to an internet namespace that holds
# 203.0.113.10 and drops what reaches it), starts the daemon there with no cap on the flows
# per host and with timers that keep match runs, reports and prunes out of the measurement,
# then for each rate
#   1. starts `conntrack -E -e NEW` in the router namespace (64 MiB socket buffer), filtered to
#      the device's flows to 203.0.113.10 on this round's destination port;
#   2. sends the flows (tools/flow_burst.py in the device namespace): one UDP datagram per
#      source port, paced at the rate, for S seconds (at most 64000 flows per round);
#   3. waits until the daemon's and conntrack's netlink sockets are empty, i.e. both have read
#      everything the kernel queued for them;
#   4. reads, in the router namespace's /proc/net/netlink, the Drops of the daemon's conntrack
#      event socket: the kernel counts there every event it could not queue because the
#      socket's buffer was full, which is exactly what the daemon lost; every event it queued
#      reaches the daemon's callback, which files the flow under the device. The figures are
#      sampled every 20 ms during the round;
#   5. sends SIGUSR1 and reads the daemon's counters "conntrack.lost" (the events the kernel
#      dropped on its socket, as the kernel counts them) and "conntrack.overruns" from its
#      "Dropped input counters" log line.
# A last control round at the first rate stops the daemon (SIGSTOP) for the burst and lets it
# go on afterwards: its socket must overflow, so the row shows that the figures catch a loss
# (leave it out with --no-control).
# The table: rate, flows sent, datagrams that reached the router, NEW events the kernel sent
# (those conntrack -E printed plus those its own socket dropped), those conntrack -E printed,
# events the daemon's socket dropped, events it took (sent - dropped), the conntrack.lost
# counter's movement, and the events lost that the counter does not stand for (dropped -
# counter movement; 0 when every loss is counted). The goal is 0 lost. Run time about 20 s.
# Exit status: 0 when no event was lost (the control round aside), 2 when some were, 1 when the
# measurement failed. Every namespace and process it made is removed at the end, also on
# failure or Ctrl-C.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/lib/common.sh
source "$PROJECT_ROOT/tools/lib/common.sh"
# shellcheck source=tools/lib/homenet.sh
source "$PROJECT_ROOT/tools/lib/homenet.sh"
# shellcheck source=tools/lib/homenet_daemon.sh
source "$PROJECT_ROOT/tools/lib/homenet_daemon.sh"

PYTHON=/usr/bin/python3
BURST="$PROJECT_ROOT/tools/flow_burst.py"
RATES="20000 50000"
SECONDS_PER_RATE=3
CONTROL=1
BINARY=""
DEVICE_IP=192.168.50.10
DEVICE_MAC=02:00:00:00:01:10
TARGET_IP=203.0.113.10

usage() { script_usage "$@"; }

while [ $# -gt 0 ]; do
    case "$1" in
    --rates) RATES=$2 && shift 2 ;;
    --seconds) SECONDS_PER_RATE=$2 && shift 2 ;;
    --no-control) CONTROL="" && shift ;;
    -h | --help) usage 0 ;;
    -*) usage ;;
    *) BINARY=$1 && shift ;;
    esac
done
BINARY=${BINARY:-$PROJECT_ROOT/build-perf/vornel}
require_root
BINARY=$(measured_binary conntrack-loss "$BINARY")
command -v conntrack >/dev/null || install_packages conntrack

SAMPLER=""
# shellcheck disable=SC2317 # run on exit
measuring_cleanup() {
    [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null
    [ -n "$VORNEL_PID" ] && kill -CONT "$VORNEL_PID" 2>/dev/null
}
homenet_measuring_work conntrack-loss vperf-conntrack

# --- the network -----------------------------------------------------------------------------

homenet_one_device_lan "$DEVICE_IP" "$DEVICE_MAC"
router=${HOMENET_NS[router]}
device=${HOMENET_NS[device]}
wan=${HOMENET_NS[wan]}
homenet_netns_etc "$router" 192.168.50.1
ip -n "$wan" addr add "$TARGET_IP/32" dev lo
ip -n "$wan" route add 192.168.50.0/24 via 198.51.100.2
# No ARP on the way: the router knows the device (the daemon reads it from the neighbour
# table), the device knows the router.
ip -n "$device" neigh replace 192.168.50.1 \
    lladdr "$(ip netns exec "$router" cat /sys/class/net/br-lan/address)" dev eth0 nud permanent
ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
# The conntrack match makes the kernel track connections in this namespace.
homenet_vornel_chains "$router" tracked
# UDP entries outlive the whole run, so that no DESTROY event falls into a later round.
ip netns exec "$router" sysctl -qw net.netfilter.nf_conntrack_udp_timeout=300
# The internet host swallows the datagrams: no ICMP comes back.
ip netns exec "$wan" iptables -A INPUT -p udp -d "$TARGET_IP" -j DROP

# --- the daemon ------------------------------------------------------------------------------

HN_LAN_IF=br-lan HN_WAN_IF=wan0 HN_CLIENT_CERT="$RUN/none.pem" HN_CLIENT_KEY="$RUN/none.key" \
    vornel_write_config "$RUN" MaxFlowsPerHost=0 MatchInterval=3600 DeviceReportInterval=0 \
    TrafficReportInterval=3600 WsDiscoveryProbeInterval=0 PruneInterval=3600
echo "Starting $BINARY in namespace $router"
vornel_start "$BINARY" "$RUN" || fail "the daemon did not start"

# The Inode of the conntrack event socket (netlink family 12 with groups subscribed) of PID.
event_socket_of() {
    local pid=$1 inodes
    inodes=$(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null |
        sed -n 's/^socket:\[\([0-9]*\)\]$/\1/p' | tr '\n' ' ')
    homenet_exec router cat /proc/net/netlink | awk -v inodes=" $inodes" '
        NR > 1 && $2 == 12 && $4 != "00000000" && index(inodes, " " $10 " ") { print $10; exit }'
}
# "Rmem Drops" of the netlink socket with Inode.
socket_figures() {
    homenet_exec router cat /proc/net/netlink | awk -v inode="$1" '$10 == inode { print $5, $9 }'
}
# Waits until the socket with Inode holds no unread event (the reader has caught up), for at
# most 60 s.
wait_socket_empty() {
    local tries rmem
    for ((tries = 0; tries < 600; tries++)); do
        read -r rmem _ < <(socket_figures "$1")
        [ "${rmem:-x}" = 0 ] && return 0
        sleep 0.1
    done
    return 1
}
# Samples "inode rmem drops" of the daemon's event socket every 20 ms into FILE until stopped:
# the daemon closes and reopens the socket when the kernel reports an overrun on it, and the
# drops of a closed socket can no longer be read afterwards.
sample_daemon_socket() {
    local file=$1 inode figures
    while :; do
        inode=$(event_socket_of "$VORNEL_PID")
        if [ -n "$inode" ]; then
            figures=$(socket_figures "$inode")
            [ -n "$figures" ] && echo "$inode $figures" >>"$file"
        fi
        sleep 0.02
    done
}
# The drops counted on the daemon's event sockets in the samples of FILE: for every socket its
# last figure, less BASE for the socket INODE that was open before the round.
sampled_drops() {
    awk -v base_inode="$2" -v base="$3" '{ last[$1] = $3 }
        END { for (i in last) total += last[i] - (i == base_inode ? base : 0); print total + 0 }' "$1"
}
epoll_errors() {
    grep -ac 'Epoll event error' "$RUN/vornel.log" || true
}
rx_packets() {
    homenet_exec router cat /sys/class/net/lan-dev0/statistics/rx_packets
}
# The value of counter NAME in the last "Dropped input counters" line of the log, 0 when absent.
logged_counter() {
    grep -a 'Dropped input counters:' "$RUN/vornel.log" | tail -1 |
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

# One flow before the rounds: the daemon files the device and reads its MAC address.
ip netns exec "$device" "$PYTHON" "$BURST" "$TARGET_IP" 9999 --rate 10 --count 1 --first-port 999 \
    >/dev/null
sleep 1
DAEMON_SOCKET=$(event_socket_of "$VORNEL_PID")
[ -n "$DAEMON_SOCKET" ] || fail "no conntrack event socket of the daemon in /proc/net/netlink"
wait_socket_empty "$DAEMON_SOCKET" || fail "the daemon does not read its conntrack events"
fresh_counters
echo "Daemon PID $VORNEL_PID, conntrack event socket inode $DAEMON_SOCKET"

# --- the rounds ------------------------------------------------------------------------------

ROWS=()
LOST_ANY=0
REOPENED_ANY=""
read -ra ROUNDS <<<"$RATES"
[ -n "$CONTROL" ] && ROUNDS+=("${ROUNDS[0]}:stopped")
port=9000
for round in "${ROUNDS[@]}"; do
    rate=${round%%:*}
    stopped=""
    [ "$round" != "$rate" ] && stopped=1
    count=$(awk -v r="$rate" -v s="$SECONDS_PER_RATE" 'BEGIN { n = int(r * s); print (n > 64000 ? 64000 : n) }')
    port=$((port + 1))
    events="$WORK/events-$port.txt"
    homenet_spawn router "$WORK/conntrack-$port.log" sh -c "exec conntrack -E -e NEW -b 67108864 \
        -p udp --orig-src $DEVICE_IP --orig-dst $TARGET_IP --orig-port-dst $port >'$events'"
    watcher=$HOMENET_LAST_PID
    sleep 1
    watcher_socket=$(event_socket_of "$watcher")
    [ -n "$watcher_socket" ] || fail "no event socket of conntrack -E (its log: $(cat "$WORK/conntrack-$port.log"))"
    read -r _ watcher_drops0 < <(socket_figures "$watcher_socket")
    read -r _ daemon_drops0 < <(socket_figures "$DAEMON_SOCKET")
    daemon_drops0=${daemon_drops0:-0}
    counter0=$(logged_counter conntrack.lost)
    errors0=$(epoll_errors)
    rx0=$(rx_packets)
    samples="$WORK/samples-$port.txt"
    : >"$samples"
    sample_daemon_socket "$samples" &
    SAMPLER=$!

    echo "Rate $rate/s${stopped:+, the daemon stopped (control)}: $count flows to $TARGET_IP:$port"
    [ -n "$stopped" ] && kill -STOP "$VORNEL_PID"
    sent=$(ip netns exec "$device" "$PYTHON" "$BURST" "$TARGET_IP" "$port" --rate "$rate" \
        --count "$count" --first-port 1100)
    [ -n "$stopped" ] && kill -CONT "$VORNEL_PID"
    echo "  $sent"
    sent=${sent#sent }
    sent=${sent%% *}

    sleep 0.5
    current=$(event_socket_of "$VORNEL_PID")
    [ -n "$current" ] || fail "the daemon has no conntrack event socket after the burst"
    wait_socket_empty "$current" || fail "the daemon did not catch up within 60 s"
    wait_socket_empty "$watcher_socket" || fail "conntrack -E did not catch up within 60 s"
    kill "$SAMPLER"
    wait "$SAMPLER" 2>/dev/null || true
    SAMPLER=""
    echo "$current $(socket_figures "$current")" >>"$samples"
    reopened=$(($(epoll_errors) - errors0))
    read -r _ watcher_drops1 < <(socket_figures "$watcher_socket")
    rx1=$(rx_packets)
    fresh_counters
    counter1=$(logged_counter conntrack.lost)
    homenet_stop_pid "$watcher"
    printed=$(grep -c '\[NEW\]' "$events" || true)

    emitted=$((printed + watcher_drops1 - watcher_drops0))
    dropped=$(sampled_drops "$samples" "$DAEMON_SOCKET" "$daemon_drops0")
    counted=$((counter1 - counter0))
    took=$((emitted - dropped))
    uncounted=$((dropped - counted))
    ((uncounted < 0)) && uncounted=0
    mark=""
    if ((reopened > 0)); then
        # What the closed socket held unread, and what it dropped after the last sample, went
        # with it: the figures are bounds.
        mark=">="
        took="<=$took"
        echo "  the daemon closed and reopened its conntrack socket $reopened time(s)" \
            "(\"Epoll event error\"), discarding the events queued in it"
        REOPENED_ANY=1
    fi
    [ -z "$stopped" ] && { ((dropped > 0)) || ((reopened > 0)); } && LOST_ANY=1
    DAEMON_SOCKET=$current
    daemon_drops0=0
    ROWS+=("${rate}${stopped:+*} $sent $((rx1 - rx0)) $emitted $printed $mark$dropped $took $counted $mark$uncounted")
    counters=$(grep -a 'Dropped input counters:' "$RUN/vornel.log" | tail -1 | sed 's/.*counters: //' || true)
    echo "  the daemon's counters: ${counters:-none}"
done

kill -0 "$VORNEL_PID" 2>/dev/null || fail "the daemon ended during the measurement"
echo
echo "Conntrack events lost at high rates of new flows to one destination (goal: 0 lost)"
printf '%8s %8s %8s %9s %11s %8s %8s %8s %9s\n' "rate/s" sent arrived "kernel" "conntrack-E" \
    "lost" "took" "counted" "uncounted"
for row in "${ROWS[@]}"; do
    # shellcheck disable=SC2086 # the row's fields
    printf '%8s %8s %8s %9s %11s %8s %8s %8s %9s\n' $row
done
echo "(arrived: datagrams the router's LAN port received; kernel: NEW events the kernel sent,"
echo " those conntrack -E printed plus those its socket dropped; lost: events the kernel dropped"
echo " at the daemon's socket; took: kernel - lost; counted: movement of the daemon's"
echo " conntrack.lost counter; uncounted: lost - counted; *: control round, daemon stopped)"
if [ -n "$REOPENED_ANY" ]; then
    echo "(>= and <=: the daemon reopened its socket in that round; lost counts only the drops"
    echo " sampled before the close, not the events the closed socket still held)"
fi
[ "$LOST_ANY" = 0 ] || exit 2
