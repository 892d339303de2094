#!/usr/bin/env bash
# The daemon under a flood from the LAN and from the internet, on the virtual home network
# (tools/lib/homenet.sh), as root:
#   FloodTest.sh VORNEL-BINARY
# While the home network's devices go about their business, one more LAN device sends DHCP
# requests from 100k forged MAC addresses, DNS queries for 100k distinct names, zero-length
# datagrams to the SSDP, mDNS and WS-Discovery ports and SSDP NOTIFYs pointing at a port it
# black-holes, and the internet sends the router 100k DNS answers nobody asked for and 10k TCP
# streams to and from port 53 that stop at a gap (tools/flood.py). Meanwhile a laptop joins,
# gets a lease and looks up a name. Checks, one PASS or FAIL line each: SIGUSR1 is answered
# within a second all along (the worst latency is printed), the daemon's peak resident memory
# stays under a cap, its log stays short, the laptop is in the dump with its DHCP data and its
# question, and the daemon still runs and ends cleanly on SIGTERM. Exits 1 if any check failed;
# everything it made is gone afterwards.
set -euo pipefail
VORNEL=$(realpath "$1")
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$PROJECT_ROOT/tools/lib/homenet.sh"
source "$PROJECT_ROOT/tools/lib/homenet_daemon.sh"
source "$PROJECT_ROOT/tests/support/e2e.sh"
FLOOD="$PROJECT_ROOT/tools/flood.py"

# Peak resident memory (VmHWM) allowed to the daemon, in MiB. CI runs this test, as the other
# end-to-end test, with the AddressSanitizer build (tools/test.sh), whose shadow memory is a
# good part of what is measured: that build holds about 60 MiB before the flood and about
# 120 MiB at its end with every table capped, and far more when a table grows with the flood.
# A build without sanitizers stays well below this cap.
HWM_CAP_MIB=${FLOOD_HWM_CAP_MIB:-160}
# Every SIGUSR1 must be taken up (its log line) within USR1_LIMIT seconds, and must have
# rewritten the dump and DNS cache and logged the counters within USR1_WORK_LIMIT: the writing
# of the files is work the signal asks for, which a slow sanitized build on a busy machine
# makes longer without the loop being held up.
USR1_LIMIT=1.0
USR1_WORK_LIMIT=3.0
# Lines of log the whole run may produce: start-up, one per signal and match run, no line per
# packet.
LOG_LINE_CAP=300
# The flood: how many of each, all at once, each spread over FLOOD_SECONDS but the DHCP
# requests, which take DHCP_SECONDS. dnsmasq answers each of them with a broadcast NAK, and
# among those the laptop's udhcpc misses its own ACK; so the laptop gets its lease when the DHCP
# flood ends, and asks its question while the rest goes on.
FLOOD_SECONDS=30
DHCP_SECONDS=20
DHCP_COUNT=100000
DNS_COUNT=100000
ANSWER_COUNT=100000
TCP_COUNT=10000
EMPTY_COUNT=60000
NOTIFY_COUNT=4000
# SIGUSR1 every this many seconds, from the start of the flood until a while after its end.
USR1_INTERVAL=2
PROBE_SECONDS=$((FLOOD_SECONDS + 15))

# Two more devices: the one that floods, on a fixed address outside the DHCP range, and a
# laptop that joins during the flood.
HOMENET_MAC[flooder]=02:00:00:00:00:70
HOMENET_HOSTNAME[flooder]=""
FLOODER_IP=192.168.50.200
BLACKHOLE_PORT=8099
HOMENET_MAC[laptop]=02:00:00:00:00:60
HOMENET_HOSTNAME[laptop]=flood-laptop
LAPTOP_NAME=homework.laptop.example
LAPTOP_ANSWER=203.0.113.30
# The upstream answers every name of the flood, so that the queries the router forwards bring
# back records for the daemon's DNS cache.
HOMENET_UPSTREAM_OPTIONS=(--address=/flood.example/203.0.113.99
    "--address=/laptop.example/$LAPTOP_ANSWER")

e2e_work vornel-flood
RUN=$WORK/run

first_run() {
    # shellcheck source=/dev/null
    source "$WORK/homenet.env"
    mkdir -m 0755 "$RUN"
    # A prune every 10 s brings the capture rings' own counters (frames lost to a full ring)
    # into the counters each SIGUSR1 logs.
    vornel_write_config "$RUN" PruneInterval=10
    # AddressSanitizer keeps up to 256 MiB of freed blocks in quarantine by default, which
    # would be most of the peak measured and hide what the daemon's tables hold; 16 MiB still
    # catches a use of a block freed shortly before.
    vornel_start "$VORNEL" "$RUN" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
}

mac_of() { homenet_exec "$1" cat "/sys/class/net/$2/address"; }
# A figure of /proc/PID/status in MiB; "gone" once the process has ended.
status_mib() {
    awk -v key="$2:" '$1 == key { printf "%d", $2 / 1024 }' "/proc/$1/status" 2>/dev/null ||
        echo gone
}
daemon_runs() { kill -0 "$VORNEL_PID" 2>/dev/null; }
# The daemon's UDP ports on the router: SSDP's, mDNS's and the one its WS-Discovery probes go
# out from, where the answers come back (comma-separated).
daemon_udp_ports() {
    homenet_exec router ss -Hulnp | awk -v pid="pid=$VORNEL_PID," 'index($0, pid) {
        n = split($4, part, ":"); print part[n] }' | sort -un | paste -sd, -
}

# The laptop: a lease from the router's dnsmasq, then its question, each asked again while
# the router's dnsmasq is too busy to answer. udhcpc asks every second, and after its tenth
# try in a row would otherwise pause for 20 s.
laptop_joins() {
    local start=$SECONDS tries
    homenet_add_device laptop
    homenet_spawn laptop "$WORK/udhcpc-laptop.log" udhcpc -i eth0 -f -t 60 -T 1 -A 1 \
        -s "$HOMENET_STATE/udhcpc.script" -x "hostname:${HOMENET_HOSTNAME[laptop]}"
    if ! homenet_poll "$HOMENET_LAST_PID" 60 homenet_read_address laptop; then
        echo "The laptop got no address; udhcpc said:" >&2
        cat "$WORK/udhcpc-laptop.log" >&2
        return 1
    fi
    echo "The laptop got ${HOMENET_IP[laptop]} after $((SECONDS - start)) s"
    for ((tries = 0; tries < 15; tries++)); do
        if homenet_exec laptop dig @"$HN_ROUTER_IP" +short +tries=1 +time=2 "$LAPTOP_NAME" |
            grep -qxF "$LAPTOP_ANSWER"; then
            echo "Its question was answered after $((SECONDS - start)) s"
            return 0
        fi
    done
    echo "the laptop's question for $LAPTOP_NAME got no answer" >&2
    return 1
}

# Checks of the dump: the laptop with its lease, host name and question, and the camera,
# which kept talking all along, still matched to its profile. Prints how many hosts it holds.
check_dump() {
    local line
    while read -r line; do
        case $line in
            PASS:*) pass "${line#PASS: }" ;;
            FAIL:*) fail "${line#FAIL: }" ;;
            *) echo "$line" ;;
        esac
    done < <("$VORNEL_PYTHON" - "$RUN/DeviceDump.json" "${HOMENET_MAC[laptop]}" \
        "${HOMENET_IP[laptop]:-}" "${HOMENET_HOSTNAME[laptop]}" "$LAPTOP_NAME" "$HN_CAMERA_MAC" \
        "${HOMENET_MAC[flooder]}" "$FLOODER_IP" <<'EOF'
import json, sys
path, mac, address, hostname, name, camera, flooder, flooder_ip = sys.argv[1:]
with open(path) as f:
    hosts = json.load(f)
print(f"The dump holds {len(hosts)} hosts")
by_mac = {h.get("MacAddress"): h for h in hosts}
# The flooding device is known by its address (its MAC address comes from ARP).
for host in hosts:
    if host.get("MacAddress") == flooder.upper() or host.get("Ipv4Address") == flooder_ip:
        print(f"The flooding device in the dump ({host.get('MacAddress')},"
              f" {host.get('Ipv4Address')}): {len(host.get('DnsQueries', '').split())} query names")
laptop = by_mac.get(mac.upper())
if laptop is None:
    print("FAIL: the dump has the laptop")
else:
    wrong = [f"{key} is {laptop.get(key)!r}, wanted {value!r}"
             for key, value in (("Ipv4Address", address), ("DhcpHostname", hostname))
             if laptop.get(key) != value]
    # The names a device asked for, separated by spaces.
    if name not in laptop.get("DnsQueries", "").split():
        wrong.append(f"DnsQueries lack {name}: {laptop.get('DnsQueries')!r}")
    print("FAIL: the laptop in the dump: " + "; ".join(wrong) if wrong
          else "PASS: the laptop in the dump, with its lease, host name and question")
    if wrong:
        print(f"The laptop's entry: {json.dumps(laptop)}")
matched = by_mac.get(camera.upper(), {}).get("DeviceProfileUuid")
print("PASS: the camera is still matched to its profile" if matched
      else "FAIL: the camera is still matched to its profile")
EOF
    )
}

# The counters the last SIGUSR1 logged: each kind of flood reached the daemon's parsers (the
# TCP streams with gaps its stream limits).
flood_reached_counters() {
    local line pattern missing=()
    line=$(grep -F "Vornel: Dropped input counters:" "$RUN/vornel.log" | tail -n 1)
    echo "Last counters: ${line#*counters: }"
    for pattern in dns\.unmatched-answer ssdp\.empty-datagram mdns\.empty-datagram \
        wsdiscovery\.empty-datagram \
        'tcp\.(client-stream-share-full|stream-table-full|streams-evicted)'; do
        grep -qE "[ ,]$pattern [1-9]" <<<"$line" || missing+=("$pattern")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "No count of: ${missing[*]}"
    return 1
}

# The probe's lines: every SIGUSR1 was taken up within USR1_LIMIT s and had all of its effects
# within USR1_WORK_LIMIT s.
usr1_latency() {
    sed 's/^/  /' "$WORK/probe.log"
    "$VORNEL_PYTHON" - "$WORK/probe.log" "$USR1_LIMIT" "$USR1_WORK_LIMIT" <<'EOF'
import sys
path, limit, work_limit = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
worst, worst_taken_up, count, missing, peak_rss = 0.0, 0.0, 0, 0, 0
for line in open(path):
    if not line.startswith("probe "):
        continue
    count += 1
    fields = dict(part.split("=") for part in line.split()[2:])
    peak_rss = max(peak_rss, int(fields["rss"]))
    effects = [value for key, value in fields.items()
               if key in ("handled", "dump", "cache", "counters") and value != "n/a"]
    if "none" in effects:
        missing += 1
    else:
        worst = max(worst, *map(float, effects))
        worst_taken_up = max(worst_taken_up, float(fields["handled"]))
print(f"SIGUSR1 sent {count} times; worst time until taken up {worst_taken_up:.3f} s, until all "
      f"of its effects {worst:.3f} s; {missing} without all of its effects within 5 s; peak "
      f"VmRSS seen {peak_rss // 1024} MiB")
sys.exit(0 if count >= 5 and missing == 0 and worst_taken_up <= limit and worst <= work_limit
         else 1)
EOF
}

stop_daemon() {
    local status=0 tries
    kill -TERM "$VORNEL_PID" 2>/dev/null || true
    for ((tries = 0; tries < 600; tries++)); do
        daemon_runs || break
        sleep 0.1
    done
    if daemon_runs; then
        fail "the daemon exits within 60 s of SIGTERM"
        return
    fi
    wait "$VORNEL_PID" || status=$?
    check "the daemon exits with status 0 on SIGTERM" test "$status" -eq 0
    check "the daemon logs its exit" grep -qF "Vornel: Exiting" "$RUN/vornel.log"
}

echo "Building the home network with the daemon on the router"
chmod 0755 "$WORK"
homenet_up "$WORK" first_run
# shellcheck source=/dev/null
source "$WORK/homenet.env"

homenet_add_device flooder
homenet_exec flooder ip addr add "$FLOODER_IP/24" dev eth0
# The description the NOTIFYs point to never comes: its port swallows every SYN.
homenet_exec flooder iptables -A INPUT -p tcp --dport "$BLACKHOLE_PORT" -j DROP
# As a home router does, the router keeps what nobody asked for out of its own sockets (the
# capture still sees it): no RST or port unreachable goes back to the internet.
homenet_exec router iptables -A INPUT -i "$HN_WAN_IF" -m conntrack --ctstate NEW,INVALID -j DROP
ROUTER_LAN_MAC=$(mac_of router "$HN_LAN_IF")
ROUTER_WAN_MAC=$(mac_of router "$HN_WAN_IF")
ROUTER_WAN_IP=198.51.100.2
DAEMON_UDP_PORTS=$(daemon_udp_ports)
echo "The daemon's UDP ports: $DAEMON_UDP_PORTS"
LOG_LINES_BEFORE=$(wc -l <"$RUN/vornel.log")
HWM_BEFORE=$(status_mib "$VORNEL_PID" VmHWM)
echo "Before the flood: VmHWM $HWM_BEFORE MiB, $LOG_LINES_BEFORE log lines"

echo "--- The flood, $FLOOD_SECONDS s"
START=$SECONDS
homenet_spawn router "$WORK/probe.log" "$VORNEL_PYTHON" "$FLOOD" probe "$VORNEL_PID" \
    "$RUN/vornel.log" "$RUN/DeviceDump.json" "$RUN/DnsCache.json" "$PROBE_SECONDS" "$USR1_INTERVAL"
PROBE_PID=$HOMENET_LAST_PID
GENERATORS=()
generate() {
    local name=$1 log=$2
    shift 2
    homenet_spawn "$name" "$WORK/flood-$log.log" "$VORNEL_PYTHON" "$FLOOD" "$@"
    GENERATORS+=("$HOMENET_LAST_PID:$log")
}
generate flooder dhcp dhcp eth0 "$DHCP_COUNT" $((DHCP_COUNT / DHCP_SECONDS))
generate flooder dns dns eth0 "$FLOODER_IP" "$ROUTER_LAN_MAC" "$HN_ROUTER_IP" "$DNS_COUNT" \
    $((DNS_COUNT / FLOOD_SECONDS))
generate flooder empty empty "$FLOODER_IP" "$HN_ROUTER_IP" "$DAEMON_UDP_PORTS" "$EMPTY_COUNT" \
    $((EMPTY_COUNT / FLOOD_SECONDS))
generate flooder notify notify "$FLOODER_IP" "$BLACKHOLE_PORT" "$NOTIFY_COUNT" \
    $((NOTIFY_COUNT / FLOOD_SECONDS))
generate wan answers answers uplink0 "$ROUTER_WAN_MAC" "$ROUTER_WAN_IP" "$ANSWER_COUNT" \
    $((ANSWER_COUNT / FLOOD_SECONDS))
generate wan tcp tcp uplink0 "$ROUTER_WAN_MAC" "$ROUTER_WAN_IP" "$TCP_COUNT" \
    $((TCP_COUNT / FLOOD_SECONDS))

sleep 5
check "the laptop gets a lease and an answer during the flood" laptop_joins

UNFINISHED=()
for generator in "${GENERATORS[@]}"; do
    wait "${generator%%:*}" || UNFINISHED+=("${generator#*:}")
    cat "$WORK/flood-${generator#*:}.log"
done
check "every flood ran to its end" test ${#UNFINISHED[@]} -eq 0
[ ${#UNFINISHED[@]} -eq 0 ] || echo "Unfinished: ${UNFINISHED[*]}"
echo "The floods took $((SECONDS - START)) s"
wait "$PROBE_PID" || true

echo "--- After the flood"
check "the daemon still runs" daemon_runs
check "SIGUSR1 is taken up within $USR1_LIMIT s and done within $USR1_WORK_LIMIT s throughout" \
    usr1_latency
HWM_AFTER=$(status_mib "$VORNEL_PID" VmHWM)
echo "VmHWM: $HWM_BEFORE MiB before the flood, $HWM_AFTER MiB after it (cap $HWM_CAP_MIB MiB)"
check "the daemon's VmHWM stays under $HWM_CAP_MIB MiB" test "$HWM_AFTER" -le "$HWM_CAP_MIB"
check "SIGUSR1 rewrites the dump" vornel_fresh_dump "$RUN"
check_dump
check "every kind of flood reached the daemon's counters" flood_reached_counters
"$VORNEL_PYTHON" - "$RUN/DnsCache.json" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    cache = json.load(f)
names = cache.get("AddressRecords", {})
flood = sum(1 for name in names if name.endswith(".flood.example"))
print(f"The DNS cache file holds {len(names)} names with addresses, {flood} of the flood's,"
      f" and {len(cache.get('CnameRecords', {}))} CNAME names")
EOF
stop_daemon
LOG_LINES=$(wc -l <"$RUN/vornel.log")
echo "The daemon logged $LOG_LINES lines, $((LOG_LINES - LOG_LINES_BEFORE)) of them from the flood on"
check "the daemon logs at most $LOG_LINE_CAP lines" test "$LOG_LINES" -le "$LOG_LINE_CAP"
echo "Its messages, numbers replaced by #, most frequent first:"
sed -E 's/^[^:]*: //; s/[0-9]+/#/g' "$RUN/vornel.log" | cut -c1-100 | sort | uniq -c | sort -rn |
    head -n 12
check "the daemon logged no sanitizer report" \
    bash -c "! grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' $RUN/vornel.log"

echo "--- Clean-up"
PREFIX=$HN_PREFIX
homenet_down
check "no namespace is left" bash -c "! ip netns list | grep -q '^$PREFIX-'"
check "no /etc/netns entry is left" bash -c "! ls -d /etc/netns/$PREFIX-* 2>/dev/null | grep -q ."
echo "The test took $SECONDS s"

if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed; the daemon's log (first and last 100 lines):"
    head -n 100 "$RUN/vornel.log"
    echo ...
    tail -n 100 "$RUN/vornel.log"
    exit 1
fi
echo "All checks passed"
