#!/bin/bash
# Captures the real DNS and mDNS messages the reader's tests compare with dnspython, and writes
# each as a bare DNS message (no TCP length prefix) into this folder. Run once by hand, as root:
#   bash tests/sources/data/dns/capture.sh
# It builds two small worlds of network namespaces of its own and removes them when it ends:
# - an upstream DNS server (dnsmasq with A, AAAA, CNAME, TXT, SRV and PTR records) at
#   203.0.113.53 and a client at 203.0.113.2 running dig over UDP and TCP, with and without EDNS;
# - a LAN 192.168.50.0/24 with a printer announcing itself through python3-zeroconf and a peer
#   that asks for it.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d /tmp/vornel-dnscap.XXXXXX)
SRV=vornel-dnscap-srv-$$
CLI=vornel-dnscap-cli-$$
PRINTER=vornel-dnscap-prn-$$
PEER=vornel-dnscap-peer-$$
PIDS=()

cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for ns in "$SRV" "$CLI" "$PRINTER" "$PEER"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

# pair NS1 ADDR1 NS2 ADDR2: two new namespaces joined by a veth pair, eth0 in each.
pair() {
    local ns addr
    ip netns add "$1"
    ip netns add "$3"
    ip link add dnscap0 netns "$1" type veth peer name dnscap1 netns "$3"
    ip -n "$1" link set dnscap0 name eth0
    ip -n "$3" link set dnscap1 name eth0
    for pair in "$1 $2" "$3 $4"; do
        read -r ns addr <<<"$pair"
        ip -n "$ns" addr add "$addr" dev eth0
        ip -n "$ns" link set lo up
        ip -n "$ns" link set eth0 up
        ip -n "$ns" route add 224.0.0.0/4 dev eth0
    done
}

# --- Unicast DNS: dnsmasq upstream, dig client. ---
pair "$SRV" 203.0.113.53/24 "$CLI" 203.0.113.2/24
ip netns exec "$SRV" dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces \
    --listen-address=203.0.113.53 --local=/example.com/ --local=/2.0.192.in-addr.arpa/ --local-ttl=300 \
    --host-record=cam.example.com,192.0.2.10,2001:db8::10 \
    --host-record=edge.example.com,198.51.100.20,2001:db8::20 \
    --cname=www.example.com,edge.example.com \
    --txt-record=cam.example.com,"model=VistaCam 2","fw=1.0" \
    --srv-host=_http._tcp.example.com,cam.example.com,8080,0,5 \
    --ptr-record=10.2.0.192.in-addr.arpa,cam.example.com \
    --pid-file="$WORK/dnsmasq.pid" >"$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)
ip netns exec "$CLI" tcpdump -i eth0 -U -w "$WORK/unicast.pcap" port 53 >"$WORK/tcpdump1.log" 2>&1 &
PIDS+=($!)
sleep 2
DIG="ip netns exec $CLI dig @203.0.113.53 +tries=1 +time=2"
$DIG +noedns A cam.example.com >/dev/null
$DIG A www.example.com >/dev/null                       # EDNS with a cookie, CNAME then A
$DIG +nocookie AAAA www.example.com >/dev/null           # EDNS without a cookie
$DIG +noedns TXT Cam.Example.COM >/dev/null              # case kept in the answer
$DIG SRV _http._tcp.example.com >/dev/null
$DIG -x 192.0.2.10 >/dev/null
$DIG +noedns A nosuch.example.com >/dev/null             # no answers
$DIG +tcp A www.example.com >/dev/null
$DIG +tcp +noedns AAAA cam.example.com >/dev/null
$DIG +tcp TXT cam.example.com >/dev/null
sleep 1

# --- mDNS: a printer announcing itself, a peer asking for it. ---
pair "$PRINTER" 192.168.50.30/24 "$PEER" 192.168.50.2/24
ip netns exec "$PEER" tcpdump -i eth0 -U -w "$WORK/mdns.pcap" udp port 5353 >"$WORK/tcpdump2.log" 2>&1 &
PIDS+=($!)
sleep 2
ip netns exec "$PRINTER" /usr/bin/python3 - >"$WORK/printer.log" 2>&1 <<'PY' &
import socket, time
from zeroconf import IPVersion, ServiceInfo, Zeroconf
zc = Zeroconf(interfaces=["192.168.50.30"], ip_version=IPVersion.V4Only)
info = ServiceInfo("_ipp._tcp.local.", "Printer._ipp._tcp.local.",
                   addresses=[socket.inet_aton("192.168.50.30")], port=631,
                   properties={"usb_MFG": "Acme", "usb_MDL": "Laser 1", "adminurl": "http://192.168.50.30/"},
                   server="printer.local.")
zc.register_service(info)
time.sleep(30)
PY
PIDS+=($!)
sleep 4
ip netns exec "$PEER" /usr/bin/python3 - >"$WORK/peer.log" 2>&1 <<'PY'
from zeroconf import IPVersion, Zeroconf
zc = Zeroconf(interfaces=["192.168.50.2"], ip_version=IPVersion.V4Only)
print(zc.get_service_info("_ipp._tcp.local.", "Printer._ipp._tcp.local.", timeout=3000))
zc.close()
PY
sleep 1

# KEEP_PCAP=FOLDER keeps the two captures for a closer look.
if [ -n "${KEEP_PCAP:-}" ]; then
    cp "$WORK/unicast.pcap" "$WORK/mdns.pcap" "$KEEP_PCAP"/
fi
/usr/bin/python3 "$HERE/extract.py" "$HERE" "$WORK/unicast.pcap" "$WORK/mdns.pcap"
