#!/usr/bin/env bash
# Memory of the daemon holding a home router's state against dnsmasq holding as many DNS
# answers in its cache. Run as root:
#
#   bash tools/memory-compare.sh [options] [BINARY]
#
# BINARY is the daemon to measure (default: build-mem/vornel, a Release build brought up to
# date with the checkout first). The script
#   1. writes the fixture (tools/memory_fixture.py): 200 device profiles, 50 hosts matched to
#      them, 20000 address records (IPv4 mostly, some IPv6, several addresses for some names)
#      and 2000 CNAMEs, in the daemon's own file formats;
#   2. starts the daemon with those files in a router namespace with a LAN bridge and a WAN
#      veth, waits until its memory has settled, reads /proc/PID/status, checks in its log
#      that it read every record, host and profile, then sends SIGUSR1 (matching and writing
#      the state files), checks the written DNS cache and matches files hold all of them and
#      reads /proc/PID/status again;
#   3. starts dnsmasq with a cache as big as the number of records in a namespace of its own,
#      forwarding to a stand-in upstream in another namespace that answers the fixture's names
#      with the fixture's addresses; asks it every name (A, or AAAA for IPv6 addresses, many
#      questions in flight), checks that a second round of questions is answered from the
#      cache and that dnsmasq's statistics count every record inserted and none evicted, and
#      reads /proc/PID/status;
#   4. prints the figures side by side with the ratio of anonymous memory (RssAnon) and the
#      goal: at most twice dnsmasq's.
#
# Options: --records N, --cnames N, --profiles N, --hosts N, --ipv6-percent P, --seed S (the
# fixture); --keep DIR (copy the fixture, the logs and the files the daemon wrote to DIR);
# --heap (after the SIGUSR1 figures, gdb makes the daemon print glibc's malloc_stats and call
# malloc_trim(0), and the figures are read once more: how much of RssAnon is live data and how
# much freed memory the heap holds on to; needs gdb, not part of the goal).
# Exit status: 0 when the goal is met, 2 when it is not, 1 when a measurement failed.
# Every namespace, process and temporary file it made is removed at the end, also on failure
# or Ctrl-C.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=tools/lib/common.sh
source "$PROJECT_ROOT/tools/lib/common.sh"
# shellcheck source=tools/lib/homenet.sh
source "$PROJECT_ROOT/tools/lib/homenet.sh"
# shellcheck source=tools/lib/homenet_daemon.sh
source "$PROJECT_ROOT/tools/lib/homenet_daemon.sh"

PYTHON=/usr/bin/python3
FIXTURE_TOOL="$PROJECT_ROOT/tools/memory_fixture.py"
RECORDS=20000
CNAMES=2000
PROFILES=200
HOSTS=50
IPV6_PERCENT=20
SEED=1
KEEP=""
HEAP=""
BINARY=""

usage() {
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'
    exit "${1:-1}"
}

while [ $# -gt 0 ]; do
    case $1 in
        --records) RECORDS=$2; shift 2 ;;
        --cnames) CNAMES=$2; shift 2 ;;
        --profiles) PROFILES=$2; shift 2 ;;
        --hosts) HOSTS=$2; shift 2 ;;
        --ipv6-percent) IPV6_PERCENT=$2; shift 2 ;;
        --seed) SEED=$2; shift 2 ;;
        --keep) KEEP=$2; shift 2 ;;
        --heap) HEAP=1; shift ;;
        -h | --help) usage 0 ;;
        -*) echo "memory-compare: unknown option $1" >&2; usage ;;
        *) BINARY=$1; shift ;;
    esac
done

require_root
install_packages dnsmasq-base python3 python3-dnspython iproute2 iptables ipset procps util-linux

if [ -z "$BINARY" ]; then
    # Brought up to date with the checkout on every run; a build that is current takes seconds.
    BINARY="$PROJECT_ROOT/build-mem/vornel"
    echo "Building the daemon (Release) in build-mem/"
    build_tree "$PROJECT_ROOT/build-mem" --target vornel -DCMAKE_BUILD_TYPE=Release \
        -DVORNEL_TESTS=OFF -DVORNEL_BENCH=OFF >"/tmp/vmem-build-$$.log" 2>&1 || {
        cat "/tmp/vmem-build-$$.log" >&2
        rm -f "/tmp/vmem-build-$$.log"
        exit 1
    }
    rm -f "/tmp/vmem-build-$$.log"
fi
BINARY=$(realpath "$BINARY")
[ -x "$BINARY" ] || { echo "memory-compare: $BINARY is not executable" >&2; exit 1; }

STARTED=$SECONDS
WORK=$(mktemp -d /tmp/vmem-XXXXXX)
FIXTURE="$WORK/fixture"
RUN="$WORK/vornel"
# The namespaces and processes are kept the way homenet.sh keeps its own, so that its
# homenet_down ends and removes them; only the names differ.
HOMENET_WORK=$WORK
HOMENET_PREFIX="vmem-$$"
HOMENET_STATE="$WORK/homenet"

# shellcheck disable=SC2317 # run by the trap
cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [ -n "$KEEP" ]; then
        mkdir -p "$KEEP"
        cp -r "$FIXTURE" "$RUN" "$KEEP/" 2>/dev/null || true
        cp "$HOMENET_STATE"/*.log "$KEEP/" 2>/dev/null || true
    fi
    homenet_down
    rm -rf "$WORK"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir "$FIXTURE" "$RUN"
homenet_init_state

fail() {
    echo "memory-compare: $*" >&2
    exit 1
}

# --- figures ---------------------------------------------------------------------------------

# "RssAnon RssFile VmRSS VmHWM" of PID in KiB.
memory_of() {
    awk '$1 == "RssAnon:" { a = $2 } $1 == "RssFile:" { f = $2 } $1 == "VmRSS:" { r = $2 }
         $1 == "VmHWM:" { h = $2 } END { if (a == "") exit 1; print a, f, r, h }' \
        "/proc/$1/status"
}

# Waits until the anonymous memory of PID has stayed the same for 2 s (at most 30 s), then
# prints its figures.
settled_memory_of() {
    local pid=$1 last="" same=0 tries current
    for ((tries = 0; tries < 60; tries++)); do
        current=$(memory_of "$pid") || return 1
        if [ "${current%% *}" = "$last" ]; then
            same=$((same + 1))
            ((same >= 4)) && break
        else
            same=0
            last=${current%% *}
        fi
        sleep 0.5
    done
    ((same >= 4)) || echo "memory-compare: the memory of $pid did not settle within 30 s" >&2
    memory_of "$pid"
}

# KEY=VALUE lines of tools/memory_fixture.py count, for the fixture or a run directory.
declare -A WANT=() GOT=()
read_counts() {
    local -n into=$1
    local key value
    while IFS='=' read -r key value; do
        # shellcheck disable=SC2034 # a name reference to the caller's array
        into["$key"]=$value
    done < <("$PYTHON" "$FIXTURE_TOOL" count "$2")
}

# --- 1. the fixture --------------------------------------------------------------------------

echo "Writing the fixture"
"$PYTHON" "$FIXTURE_TOOL" generate "$FIXTURE" --records "$RECORDS" --cnames "$CNAMES" \
    --profiles "$PROFILES" --hosts "$HOSTS" --ipv6-percent "$IPV6_PERCENT" --seed "$SEED" \
    >/dev/null
read_counts WANT "$FIXTURE"
echo "  ${WANT[profiles]} profiles, ${WANT[hosts]} matched hosts, ${WANT[addresses]} address" \
    "records (${WANT[ipv4]} IPv4, ${WANT[ipv6]} IPv6) for ${WANT[names]} names," \
    "${WANT[cnames]} CNAMEs; DNS cache file $((WANT[bytes] / 1024)) KiB"

# --- 2. the daemon ---------------------------------------------------------------------------

echo "Starting $BINARY in a router namespace"
homenet_add_netns router
homenet_add_netns lan
homenet_add_netns wan
homenet_netns_etc "${HOMENET_NS[router]}" 192.168.50.1
router=${HOMENET_NS[router]}
ip -n "$router" link add br-lan type bridge stp_state 0 forward_delay 0
ip -n "$router" addr add 192.168.50.1/24 dev br-lan
ip -n "$router" addr add 2001:db8:50::1/64 dev br-lan nodad
ip -n "$router" link add lan-dev0 type veth peer name eth0 netns "${HOMENET_NS[lan]}"
ip -n "$router" link set lan-dev0 master br-lan up
ip -n "$router" link set br-lan up
ip -n "${HOMENET_NS[lan]}" addr add 192.168.50.10/24 dev eth0
ip -n "${HOMENET_NS[lan]}" link set eth0 up
homenet_measuring_wan "$router" "${HOMENET_NS[wan]}"
homenet_vornel_chains "$router"

cp "$FIXTURE"/*.json "$RUN/"
# A cap of the sample configuration below the fixture would make the daemon evict part of it:
# such a cap is raised to hold the fixture exactly, and said so.
CAPS=()
raise_cap() {
    local key=$1 need=$2 default
    default=$(sed -n "s/^$key: \([0-9]*\).*/\1/p" "$PROJECT_ROOT/vornel.yml.sample")
    if [ -n "$default" ] && ((default != 0 && default < need)); then
        CAPS+=("$key=$need")
    fi
}
raise_cap MaxDnsAddressRecords "$((WANT[ipv4] > WANT[ipv6] ? WANT[ipv4] : WANT[ipv6]))"
raise_cap MaxDnsCnameRecords "${WANT[cnames]}"
raise_cap MaxHosts "${WANT[hosts]}"
[ ${#CAPS[@]} -eq 0 ] || echo "  caps raised to hold the fixture: ${CAPS[*]}"
# The home network's configuration with the sample's timers back, so that no match run, report
# or prune falls into the measurement, and with the host cache's debug messages, which carry
# the counts of what was read. No certificate exists: no report is due in these seconds.
HN_LAN_IF=br-lan HN_WAN_IF=wan0 HN_CLIENT_CERT="$RUN/none.pem" HN_CLIENT_KEY="$RUN/none.key" \
    vornel_write_config "$RUN" MatchInterval=300 DeviceReportInterval=14400 \
    TrafficReportInterval=3600 WsDiscoveryProbeInterval=3600 DebugHostCache=true "${CAPS[@]}"
homenet_spawn router "$RUN/vornel.log" "$BINARY" -d -n -c "$RUN/vornel.yml"
VORNEL_PID=$HOMENET_LAST_PID
if ! homenet_poll "$VORNEL_PID" 60 vornel_listens; then
    cat "$RUN/vornel.log" >&2
    fail "the daemon did not come up; its log is above"
fi
read -r V_ANON V_FILE V_RSS V_HWM < <(settled_memory_of "$VORNEL_PID") ||
    fail "no /proc figures for the daemon"

# What the daemon says it read. Without these lines the figures say nothing.
log_count() {
    sed -n "s/.*$1.*/\1/p" "$RUN/vornel.log" | tail -1
}
read_addresses=$(log_count 'Read \([0-9]*\) cached DNS IP address records')
read_cnames=$(log_count 'Read \([0-9]*\) cached DNS CNAME records')
read_profiles=$(log_count 'Profiles imported \([0-9]*\)')
read_hosts=$(log_count 'DeviceMatches read: \([0-9]*\)')
echo "  its log: ${read_addresses:-no} address records, ${read_cnames:-no} CNAMEs," \
    "${read_profiles:-no} profiles, ${read_hosts:-no} matched hosts read"
if [ "$read_addresses" != "${WANT[addresses]}" ] || [ "$read_cnames" != "${WANT[cnames]}" ] ||
    [ "$read_profiles" != "${WANT[profiles]}" ] || [ "$read_hosts" != "${WANT[hosts]}" ]; then
    fail "the daemon did not read the whole fixture (--keep DIR keeps its log)"
fi

# SIGUSR1 matches and writes the state files: what it writes shows what it holds.
# Every write replaces the file by a new one, so its inode number tells a rewrite.
before=$(stat -c %i "$RUN/DnsCache.json")
# shellcheck disable=SC2317 # called by homenet_poll
dns_cache_rewritten() { [ "$(stat -c %i "$RUN/DnsCache.json")" != "$before" ]; }
kill -USR1 "$VORNEL_PID"
homenet_poll "$VORNEL_PID" 30 dns_cache_rewritten || fail "no DNS cache file written after SIGUSR1"
read -r VU_ANON VU_FILE VU_RSS VU_HWM < <(settled_memory_of "$VORNEL_PID") ||
    fail "no /proc figures for the daemon after SIGUSR1"
read_counts GOT "$RUN"
echo "  after SIGUSR1 its files hold ${GOT[addresses]} address records, ${GOT[cnames]} CNAMEs," \
    "${GOT[hosts]} matched hosts"
for key in addresses ipv4 ipv6 names cnames hosts; do
    [ "${GOT[$key]}" = "${WANT[$key]}" ] ||
        fail "the daemon wrote $key=${GOT[$key]}, the fixture has ${WANT[$key]}"
done
if [ -n "$HEAP" ]; then
    # The heap's own account, printed by glibc into the daemon's log, then the free pages
    # inside the heap handed back: what stays is what the daemon's data really takes. The
    # attach interrupts the loop's epoll_wait once, which the daemon logs as an error.
    gdb -p "$VORNEL_PID" -batch -nx -ex 'call (void) malloc_stats()' \
        -ex 'call (int) malloc_trim(0)' >"$WORK/gdb.log" 2>&1 ||
        fail "gdb could not call into the daemon: $(tail -3 "$WORK/gdb.log")"
    read -r heap_system heap_used < <(awk '/^Total \(incl. mmap\):/ { total = 1 }
        total && /system bytes/ { s = $NF } total && /in use bytes/ { u = $NF }
        END { print int(s / 1024), int(u / 1024) }' "$RUN/vornel.log")
    read -r VT_ANON VT_FILE VT_RSS VT_HWM < <(settled_memory_of "$VORNEL_PID") ||
        fail "no /proc figures for the daemon after malloc_trim"
fi
homenet_stop_pid "$VORNEL_PID"
grep -q 'Vornel: Exiting' "$RUN/vornel.log" || fail "the daemon did not end on SIGTERM"

# --- 3. dnsmasq ------------------------------------------------------------------------------

echo "Starting dnsmasq and its upstream"
homenet_add_netns dns
homenet_add_netns upstream
ip -n "${HOMENET_NS[dns]}" link add up0 type veth peer name uplink0 netns "${HOMENET_NS[upstream]}"
ip -n "${HOMENET_NS[dns]}" addr add 198.51.100.2/24 dev up0
ip -n "${HOMENET_NS[dns]}" link set up0 up
ip -n "${HOMENET_NS[upstream]}" addr add 198.51.100.1/24 dev uplink0
ip -n "${HOMENET_NS[upstream]}" link set uplink0 up
homenet_netns_etc "${HOMENET_NS[dns]}" 127.0.0.1
homenet_netns_etc "${HOMENET_NS[upstream]}" 127.0.0.1

COUNT_FILE="$HOMENET_STATE/upstream.count"
homenet_spawn upstream "$HOMENET_STATE/upstream.log" "$PYTHON" "$FIXTURE_TOOL" upstream \
    "$FIXTURE/DnsCache.json" --listen 198.51.100.1 --count-file "$COUNT_FILE"
homenet_wait_for_text "$HOMENET_STATE/upstream.log" listening 30 "$HOMENET_LAST_PID" \
    "the upstream name server"
upstream_count() { cat "$COUNT_FILE" 2>/dev/null || echo 0; }

# A cache of exactly the number of records: every record fits, and an eviction would show.
homenet_start_dnsmasq dns cache --listen-address=127.0.0.1 --server=198.51.100.1 \
    --cache-size="${WANT[addresses]}"
DNSMASQ_PID=$HOMENET_LAST_PID
DNSMASQ_LOG="$HOMENET_STATE/dnsmasq-cache.log"
read -r E_ANON E_FILE E_RSS E_HWM < <(settled_memory_of "$DNSMASQ_PID") ||
    fail "no /proc figures for dnsmasq"

echo "  asking dnsmasq for every name"
ip netns exec "${HOMENET_NS[dns]}" "$PYTHON" "$FIXTURE_TOOL" query "$FIXTURE/DnsCache.json" \
    --server 127.0.0.1 >"$HOMENET_STATE/query.log" 2>&1 || {
    cat "$HOMENET_STATE/query.log" >&2
    fail "dnsmasq did not answer every question right"
}
sed 's/^/  /' "$HOMENET_STATE/query.log"
forwarded=$(upstream_count)
ip netns exec "${HOMENET_NS[dns]}" "$PYTHON" "$FIXTURE_TOOL" query "$FIXTURE/DnsCache.json" \
    --server 127.0.0.1 --sample 2000 --seed "$SEED" >"$HOMENET_STATE/requery.log" 2>&1 || {
    cat "$HOMENET_STATE/requery.log" >&2
    fail "dnsmasq did not answer the second round right"
}
[ "$(upstream_count)" = "$forwarded" ] ||
    fail "a second round of 2000 questions reached the upstream $(($(upstream_count) - forwarded))" \
        "times: dnsmasq does not hold every answer"
echo "  a second round of 2000 questions was answered from the cache (upstream: $forwarded" \
    "questions in all)"

kill -USR1 "$DNSMASQ_PID"
homenet_poll "$DNSMASQ_PID" 10 homenet_file_has "$DNSMASQ_LOG" 'cache insertions re-used' ||
    fail "no statistics from dnsmasq after SIGUSR1"
# "cache size 20000, 0/20000 cache insertions re-used unexpired cache entries."
stats=$(grep -o 'cache size [0-9]*, [0-9]*/[0-9]* cache insertions re-used' "$DNSMASQ_LOG" | tail -1)
cache_size="" reused="" inserted=""
if [[ $stats =~ cache\ size\ ([0-9]+),\ ([0-9]+)/([0-9]+) ]]; then
    cache_size=${BASH_REMATCH[1]} reused=${BASH_REMATCH[2]} inserted=${BASH_REMATCH[3]}
fi
echo "  dnsmasq: cache size $cache_size, $inserted insertions, $reused of them evicted" \
    "unexpired entries"
if [ "$cache_size" != "${WANT[addresses]}" ] || [ "$reused" != 0 ] ||
    [ "${inserted:-0}" -lt "${WANT[addresses]}" ]; then
    fail "dnsmasq does not hold all ${WANT[addresses]} records ($stats)"
fi
read -r D_ANON D_FILE D_RSS D_HWM < <(settled_memory_of "$DNSMASQ_PID") ||
    fail "no /proc figures for dnsmasq"
homenet_stop_pid "$DNSMASQ_PID"

# --- 4. the table ----------------------------------------------------------------------------

echo
printf '%-44s %9s %9s %9s %9s\n' "KiB" RssAnon RssFile VmRSS VmHWM
row() { printf '%-44s %9s %9s %9s %9s\n' "$@"; }
row "vornel, start-up settled" "$V_ANON" "$V_FILE" "$V_RSS" "$V_HWM"
row "vornel, after SIGUSR1 (match, state files)" "$VU_ANON" "$VU_FILE" "$VU_RSS" "$VU_HWM"
if [ -n "$HEAP" ]; then
    row "vornel, then malloc_trim(0)" "$VT_ANON" "$VT_FILE" "$VT_RSS" "$VT_HWM"
fi
row "dnsmasq, empty cache of ${WANT[addresses]}" "$E_ANON" "$E_FILE" "$E_RSS" "$E_HWM"
row "dnsmasq, ${WANT[addresses]} answers cached" "$D_ANON" "$D_FILE" "$D_RSS" "$D_HWM"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
settled_ratio=$(ratio "$V_ANON" "$D_ANON")
after_ratio=$(ratio "$VU_ANON" "$D_ANON")
if [ -n "$HEAP" ]; then
    echo "vornel's heap after SIGUSR1 (malloc_stats): $heap_used KiB in use of $heap_system KiB" \
        "taken from the system"
fi
echo
echo "RssAnon vornel / dnsmasq: $settled_ratio at start-up, $after_ratio after SIGUSR1" \
    "(goal: <= 2.00)"
echo "(${WANT[hosts]} hosts, ${WANT[profiles]} profiles, ${WANT[addresses]} address records and" \
    "${WANT[cnames]} CNAMEs against ${WANT[addresses]} cached answers; $((SECONDS - STARTED)) s)"
# The goal holds for both: a SIGUSR1 is a state the daemon stays in until its next restart.
within() { awk -v r="$1" 'BEGIN { exit !(r <= 2) }'; }
missed=()
within "$settled_ratio" || missed+=("at start-up")
within "$after_ratio" || missed+=("after SIGUSR1")
if [ ${#missed[@]} -eq 0 ]; then
    echo "Goal met"
    exit 0
fi
missed_text="${missed[*]}"
echo "Goal NOT met ${missed_text// after/ and after}"
exit 2
