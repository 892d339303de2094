#!/usr/bin/env bash
# End to end on the virtual home network (tools/lib/homenet.sh), as root:
#   HomeNetworkTest.sh VORNEL-BINARY [iptables|nftables]
# Runs the daemon on the router while real devices join, and checks what it learnt, what the
# kernel enforces, its signals and its reports; then stops it, wipes its sets and rules, starts
# it again as an unprivileged user while the devices keep quiet, and checks that enforcement
# comes back from its files alone and follows a changed profiles file. Prints one PASS or FAIL
# line per check; exits 1 if any failed. Everything it made is gone afterwards, which it checks
# last.
set -euo pipefail
VORNEL=$(realpath "$1")
# The firewall backend the daemon enforces with (FirewallBackend); iptables by default.
BACKEND=${2:-iptables}
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$PROJECT_ROOT/tools/lib/homenet.sh"
source "$PROJECT_ROOT/tools/lib/homenet_daemon.sh"
source "$PROJECT_ROOT/tests/support/e2e.sh"

CAMERA_UUID=6d0e5b5a-1c2b-4d3e-8f90-a1b2c3d4e5f6
PRINTER_UUID=0b7c2a10-5e4f-4a6b-9c8d-7e6f5a4b3c2d
MEDIA_UUID=9f3e1d2c-8b7a-4c6d-b5e4-f3a2b1c0d9e8
TABLET_UUID=3c5a7e9b-2d4f-4e6a-8b1c-5d7e9f1a3b5c
# A profile's sets are named after the last 24 hex digits of its UUID.
if [ "$BACKEND" = nftables ]; then
    CAMERA_SET4=ds4-1c2b4d3e8f90a1b2c3d4e5f6
    CAMERA_SET6=ds6-1c2b4d3e8f90a1b2c3d4e5f6
else
    CAMERA_SET4=Vords4-1c2b4d3e8f90a1b2c3d4e5f6
    CAMERA_SET6=Vords6-1c2b4d3e8f90a1b2c3d4e5f6
fi
DISCOVERY_SECONDS=150

e2e_work vornel-e2e
# The daemon's files, writable by the user it runs as in the second half.
RUN=$WORK/run

# HTTP status of URL fetched from NAME's namespace ("000": no answer within 4 s).
http_status() {
    homenet_exec "$1" curl -s -o /dev/null -w '%{http_code}' --max-time 4 "$2" || true
}
reaches() { [ "$(http_status "$1" "$2")" = 200 ]; }
blocked() { [ "$(http_status "$1" "$2")" = 000 ]; }
# Retries reaches for up to SECONDS, for a change that the daemon makes on its next step.
reaches_within() {
    local seconds=$1 start=$SECONDS
    until reaches "$2" "$3"; do
        ((SECONDS - start < seconds)) || return 1
        sleep 1
    done
}

# The members of a set of the daemon's, one per line.
set_members() {
    if [ "$BACKEND" = nftables ]; then
        homenet_exec router nft -j list set inet vornel "$1" 2>/dev/null |
            "$VORNEL_PYTHON" -c 'import json, sys
for item in json.load(sys.stdin)["nftables"]:
    for element in item.get("set", {}).get("elem", []):
        value = element.get("elem", {}).get("val", element) if isinstance(element, dict) else element
        print(value)'
    else
        homenet_exec router ipset list "$1" 2>/dev/null | sed -n '/^Members:/,$p' | tail -n +2 |
            cut -d' ' -f1
    fi
}
set_exists() {
    if [ "$BACKEND" = nftables ]; then
        homenet_exec router nft list set inet vornel "$1" >/dev/null 2>&1
    else
        homenet_exec router ipset list "$1" >/dev/null 2>&1
    fi
}
set_has() { set_members "$1" | grep -qx -- "$2"; }
set_lacks() { set_exists "$1" && ! set_has "$1" "$2"; }
# Whether the rules admit the camera's set: the VORNEL chain of iptables or ip6tables ($1), or
# the forward chain of the daemon's nftables table.
rules_use() {
    if [ "$BACKEND" = nftables ]; then
        homenet_exec router nft list chain inet vornel forward | grep -q -- "@$2"
    else
        homenet_exec router "$1" -S VORNEL | grep -q -- "--match-set $2 dst"
    fi
}
log_has() { grep -qF -- "$1" "$RUN/vornel.log"; }

# Whether the daemon has seen the camera ask for a name, from a fresh dump. The capture hands
# frames over when its ring block is retired, up to 64 ms after they came in, so a signal sent
# the moment a device's request ends can overtake the request's own DNS query.
camera_asked_for() {
    vornel_fresh_dump "$RUN" || return 1
    "$VORNEL_PYTHON" - "$RUN/DeviceDump.json" "$HN_CAMERA_MAC" "$1" <<'EOF'
import json, sys
dump, mac, name = sys.argv[1:]
with open(dump) as f:
    hosts = {h["MacAddress"]: h for h in json.load(f) or []}
sys.exit(0 if name in hosts.get(mac.upper(), {}).get("DnsQueries", "").split() else 1)
EOF
}
log_within() { homenet_poll "$VORNEL_PID" "$1" log_has "$2"; }

# What the daemon found, from its dump: one check per device. With "matches", only the
# profile each device matched, which is all that a restart brings back before devices speak.
check_dump() {
    local what=${1:-all} line
    while read -r line; do
        case $line in
            PASS:*) pass "${line#PASS: }" ;;
            *) fail "${line#FAIL: }" ;;
        esac
    done < <("$VORNEL_PYTHON" - "$RUN/DeviceDump.json" "$WORK/homenet.env" "$CAMERA_UUID" \
        "$PRINTER_UUID" "$MEDIA_UUID" "$TABLET_UUID" "$what" <<'EOF'
import json, shlex, sys
dump, env_path, camera_uuid, printer_uuid, media_uuid, tablet_uuid, what = sys.argv[1:]
env = {}
with open(env_path) as f:
    for line in f:
        key, _, value = line.rstrip("\n").partition("=")
        env[key] = (shlex.split(value) or [""])[0]
with open(dump) as f:
    hosts = {h["MacAddress"]: h for h in json.load(f)}

def device(name, wanted):
    host = hosts.get(env[f"HN_{name.upper()}_MAC"].upper())
    if host is None:
        print(f"FAIL: the dump has the {name}")
        return
    wanted = dict(wanted, Ipv4Address=("==", env[f"HN_{name.upper()}_IP"]))
    if what == "matches":
        wanted = {key: wanted[key] for key in ("DeviceProfileUuid", "Ipv4Address", "Ipv6Address")
                  if key in wanted}
    wrong = []
    for key, (how, value) in wanted.items():
        have = host.get(key, "")
        if not (have == value if how == "==" else value in have):
            wrong.append(f"{key} is {have!r}, wanted {how} {value!r}")
    print(f"FAIL: the {name} in the dump: " + "; ".join(wrong) if wrong
          else f"PASS: the {name} in the dump")

device("camera", {"DeviceProfileUuid": ("==", camera_uuid),
                  "DhcpHostname": ("==", "ipcam-1"), "DhcpVendor": ("==", "VistacamHD"),
                  "DnsQueries": ("has", "cloud.vistacam.example")})
device("printer", {"DeviceProfileUuid": ("==", printer_uuid),
                   "DhcpHostname": ("==", "inkwell-lj200"),
                   "MdnsManufacturer": ("==", "Inkwell"), "MdnsModelName": ("==", "LaserJet 200")})
device("media", {"DeviceProfileUuid": ("==", media_uuid),
                 "SsdpFriendlyName": ("==", "Living Room Media"),
                 "SsdpManufacturer": ("==", "Justin Maggard")})
# Found through its IPv6 flows as well as its lease: its IPv6 address is its own, not in
# Ipv4Address.
device("tablet", {"DeviceProfileUuid": ("==", tablet_uuid),
                  "DhcpHostname": ("==", "slate-tab-7"),
                  "Ipv6Address": ("==", env["HN_TABLET_IP6"]),
                  "Ipv6Addresses": ("has", env["HN_TABLET_IP6"])})
if what != "matches":
    device("windows", {"DeviceProfileUuid": ("==", ""), "WsDiscoveryTypes": ("has", "Computer")})
    device("unknown", {"DeviceProfileUuid": ("==", "")})
EOF
    )
}

# The reports of the last SIGUSR2: the device report has the two devices no profile matched
# (the Windows host and the unknown one), the traffic report the camera's cloud, and not the
# printer, whose profile has UploadStats off.
check_reports() {
    "$VORNEL_PYTHON" - "$HN_COLLECTOR_DIR" "$CAMERA_UUID" "$PRINTER_UUID" "$HN_CLOUD_IP" <<'EOF'
import glob, json, os, sys
directory, camera_uuid, printer_uuid, cloud_ip = sys.argv[1:]
def newest(name):
    paths = glob.glob(os.path.join(directory, f"*-{name}.json"))
    return max(paths, key=lambda p: int(os.path.basename(p).split("-")[0])) if paths else None
devices, stats = newest("uploaddevices"), newest("uploadstats")
if not devices or not stats:
    sys.exit(f"missing report: devices {devices}, traffic {stats}")
with open(devices) as f:
    names = sorted(entry.get("DhcpHostname", "") for entry in json.load(f))
with open(stats) as f:
    traffic = {e.get("DeviceProfileUuid"): e.get("TrafficStats", []) for e in json.load(f)}
camera = traffic.get(camera_uuid, [])
ok = (names == ["", "winpc-1"] and cloud_ip in camera
      and any(name.endswith(".vistacam.example") for name in camera) and printer_uuid not in traffic)
print(f"device report host names {names}; traffic report {json.dumps(traffic)}")
sys.exit(0 if ok else 1)
EOF
}

# The tablet's entry in the traffic report of the last SIGUSR2: the name it asked for and the
# IPv6 address it fetched from.
check_tablet_traffic() {
    "$VORNEL_PYTHON" - "$HN_COLLECTOR_DIR" "$TABLET_UUID" "$HN_STREAM_FQDN" "$HN_STREAM_IP6" <<'EOF'
import glob, json, os, sys
directory, tablet_uuid, fqdn, address = sys.argv[1:]
paths = glob.glob(os.path.join(directory, "*-uploadstats.json"))
if not paths:
    sys.exit("no traffic report")
with open(max(paths, key=lambda p: int(os.path.basename(p).split("-")[0]))) as f:
    traffic = {e.get("DeviceProfileUuid"): e.get("TrafficStats", []) for e in json.load(f)}
tablet = traffic.get(tablet_uuid, [])
print(f"the tablet's traffic: {tablet}")
sys.exit(0 if fqdn in tablet and address in tablet else 1)
EOF
}

# SIGSTOP / SIGCONT for every program running in the device namespaces.
signal_devices() {
    local signal=$1 pid name rest
    while read -r pid name rest; do
        case " $HN_DEVICES " in
            *" $name "*) kill "-$signal" -- "-$pid" 2>/dev/null || true ;;
        esac
    done <"$WORK/homenet/pids"
}

stop_daemon() {
    local status=0
    kill -TERM "$VORNEL_PID"
    wait "$VORNEL_PID" || status=$?
    check "the daemon exits with status 0 on SIGTERM" test "$status" -eq 0
    check "the daemon logs its exit" log_has "Vornel: Exiting"
}

# What a reboot of the router would lose: the sets and the VORNEL rules.
wipe_enforcement() {
    local table set
    if [ "$BACKEND" = nftables ]; then
        homenet_exec router nft delete table inet vornel
        return
    fi
    for table in iptables ip6tables; do
        homenet_exec router "$table" -F VORNEL
    done
    for set in $(homenet_exec router ipset list -n); do
        homenet_exec router ipset destroy "$set"
    done
}

# The daemon drops its privileges once its sockets are open, just after it starts listening.
runs_as_nobody() {
    local tries
    for ((tries = 0; tries < 50; tries++)); do
        grep -qE '^Uid:\s+65534\s+65534\s+65534\s+65534$' "/proc/$VORNEL_PID/status" && return 0
        sleep 0.1
    done
    return 1
}

first_run() {
    # shellcheck source=/dev/null
    source "$WORK/homenet.env"
    mkdir -m 0755 "$RUN"
    vornel_write_config "$RUN" FirewallBackend="$BACKEND"
    vornel_start "$VORNEL" "$RUN"
}

echo "Building the home network with the daemon on the router"
chmod 0755 "$WORK"
homenet_up "$WORK" first_run
# shellcheck source=/dev/null
source "$WORK/homenet.env"

echo "--- As root: discovery, enforcement, dump and reports"
check "the daemon learns every device within $DISCOVERY_SECONDS s" \
    vornel_wait_for_discovery "$RUN" "$DISCOVERY_SECONDS"
check "SIGUSR1 rewrites the dump" vornel_fresh_dump "$RUN"
check "the daemon logs SIGUSR1" log_has "Vornel: Processing signal event SIGUSR1"
check_dump
check "the camera's set holds its cloud's IPv4 address" set_has "$CAMERA_SET4" "$HN_CLOUD_IP"
check "the camera's set holds its cloud's IPv6 address" set_has "$CAMERA_SET6" 2001:db8::10
check "the camera's set holds the address of its time server" set_has "$CAMERA_SET4" "$HN_TIME_IP"
check "the camera's set lacks the news site" set_lacks "$CAMERA_SET4" "$HN_NEWS_IP"
check "the $BACKEND rules admit the camera's IPv4 set" rules_use iptables "$CAMERA_SET4"
check "the $BACKEND rules admit the camera's IPv6 set" rules_use ip6tables "$CAMERA_SET6"
check "the camera reaches its cloud" reaches camera http://cloud.vistacam.example/
check "the camera is blocked from the news site" blocked camera http://news.example/
check "the Windows host (no profile) reaches the news site" reaches windows http://news.example/

# An unfenced device asks a name server of its own for the camera's cloud, and the camera asks
# the router for a name whose chain runs through its cloud's name; both answers give the news
# site's address. Neither may open the camera's fence.
rogue_answers() {
    homenet_exec windows dig @"$HN_ROGUE_DNS_IP" +short +tries=2 +time=2 cloud.vistacam.example |
        grep -qx "$HN_NEWS_IP" &&
        homenet_exec camera dig @"$HN_ROUTER_IP" +short +tries=2 +time=2 evil.example |
        grep -qx "$HN_NEWS_IP"
}
# Both answers were taken in: the chain's address stands under the name asked, and the other
# answer was counted as a device's own, once the daemon has written and logged them.
rogue_answers_seen() {
    local tries
    for ((tries = 0; tries < 50; tries++)); do
        vornel_fresh_dump "$RUN" &&
            grep -q '"evil.example"' "$RUN/DnsCache.json" &&
            log_has "dns.answer-to-device-query" && return 0
        sleep 0.2
    done
    return 1
}
check "the rogue name server answers with the news site's address" rogue_answers
check "the daemon took in both rogue answers" rogue_answers_seen
check "the camera's set still lacks the news site" set_lacks "$CAMERA_SET4" "$HN_NEWS_IP"
check "the camera is still blocked from the news site's address" blocked camera "http://$HN_NEWS_IP/"
check "SIGUSR2 sends a device report and a traffic report" vornel_send_reports
check "the reports name the devices and the camera's cloud traffic" check_reports
check "the traffic report has the tablet's IPv6 destination under its profile" check_tablet_traffic

echo "--- Restart as nobody while the devices keep quiet"
signal_devices STOP
stop_daemon
wipe_enforcement
check "with its rules gone the camera reaches the news site" reaches camera "http://$HN_NEWS_IP/"
chown nobody:nogroup "$RUN"
install -o nobody -g nogroup -m 0600 "$HN_CLIENT_KEY" "$RUN/client.key"
mv "$RUN/vornel.log" "$RUN/vornel-first.log"
vornel_write_config "$RUN" FirewallBackend="$BACKEND" User=nobody Group=nogroup \
    ClientApiKeyFile="$RUN/client.key"
# LeakSanitizer cannot inspect a process that has changed its user.
vornel_start "$VORNEL" "$RUN" ASAN_OPTIONS=detect_leaks=0
check "the daemon runs as nobody" runs_as_nobody
check "the sets are back with the cloud's address" set_has "$CAMERA_SET4" "$HN_CLOUD_IP"
check "the $BACKEND rules are back" rules_use iptables "$CAMERA_SET4"
check "the camera reaches its cloud again" reaches camera "http://$HN_CLOUD_IP/"
check "the camera is blocked from the news site again" blocked camera "http://$HN_NEWS_IP/"
check "SIGUSR1 dumps the restored matches" vornel_fresh_dump "$RUN"
check_dump matches
signal_devices CONT

echo "--- SIGHUP with a profiles file that also allows the news site"
sed -i 's|"AllowedEndpoints": \[ "cloud.vistacam.example"|&, "news.example"|' \
    "$RUN/DeviceProfiles.json"
check "the changed profiles file allows news.example" grep -q '"news.example"' "$RUN/DeviceProfiles.json"
kill -HUP "$VORNEL_PID"
check "the daemon logs SIGHUP" log_within 10 "Vornel: Processing signal event SIGHUP"
check "the camera reaches the news site after SIGHUP" reaches_within 20 camera http://news.example/
check "the camera's set now holds the news site" set_has "$CAMERA_SET4" "$HN_NEWS_IP"
check "the camera still reaches its cloud" reaches camera http://cloud.vistacam.example/
check "the daemon has seen the camera ask for its cloud" \
    homenet_poll "$VORNEL_PID" 10 camera_asked_for cloud.vistacam.example
check "as nobody SIGUSR2 still sends both reports" vornel_send_reports
stop_daemon
check "the daemon logged no sanitizer report" \
    bash -c "! grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' $RUN/vornel-first.log $RUN/vornel.log"

echo "--- Clean-up"
PREFIX=$HN_PREFIX
PIDS=$(awk '{print $1}' "$WORK/homenet/pids")
homenet_down
check "no namespace is left" bash -c "! ip netns list | grep -q '^$PREFIX-'"
check "no /etc/netns entry is left" bash -c "! ls -d /etc/netns/$PREFIX-* 2>/dev/null | grep -q ."
check "no process is left" bash -c "! ps -o pid= -p '$(echo $PIDS | tr ' ' ,)' >/dev/null"
check "no veth of the network is left here" bash -c "! ip -o link show | grep -qE ' (lan-|wan0|br-lan)'"
check "no ipset is left here" bash -c "! ipset list -n | grep -q '^Vor'"

if ((FAILURES > 0)); then
    echo "$FAILURES check(s) failed; the daemon's logs:"
    cat "$RUN"/vornel*.log
    exit 1
fi
echo "All checks passed"
