# shellcheck shell=bash
# A virtual home network in network namespaces, with real software on every side. Sourced,
# not run; needs root.
#
#   homenet_up WORKDIR [HOOK]   builds it; HOOK (a function name) runs once the router and the
#                               internet side are up and before any device joins, so that
#                               something started there sees every device arrive
#   homenet_down                removes everything homenet_up made; safe to call at any point,
#                               also halfway through homenet_up and more than once
#   homenet_exec NAME CMD...    runs CMD in the namespace of NAME (router, wan or a device)
#   homenet_spawn NAME LOG CMD...
#                               starts CMD in the background in NAME's namespace, output to LOG;
#                               homenet_down ends it (processes end in the reverse order of start)
#   homenet_router_ns           prints the router namespace's name
#
# Layout (nothing outside these namespaces is touched):
#   router   br-lan 192.168.50.1/24, 2001:db8:50::1/64; wan0 198.51.100.2/24, 2001:db8:51::2/64
#            with the default routes to the wan; forwarding on; chain VORNEL in iptables and
#            ip6tables, FORWARD -j VORNEL followed by a conntrack ESTABLISHED,RELATED accept;
#            dnsmasq as DHCP server (192.168.50.100-150) and DNS forwarder without a cache
#   wan      uplink0 198.51.100.1/24, 2001:db8:51::1/64; an upstream dnsmasq with the records
#            below, web servers on 203.0.113.10 and 203.0.113.20 and on [2001:db8:203::10] (a
#            video service reached over IPv6 only, stream.slatecdn.example, AAAA only), and the
#            report collector on 192.0.2.10:443 (HTTPS with client certificates, CA and
#            certificates in WORKDIR); a rogue name server on 203.0.113.53 that claims the
#            camera's cloud for the news site's address and answers evil.example with a chain
#            through the cloud's name (the router's dnsmasq asks it for evil.example)
#   devices  on br-lan, each with a fixed MAC and its address from DHCP:
#            camera  02:00:00:00:00:10  host name ipcam-1, asks for its cloud names and fetches
#                                       from its cloud and from a news site every few seconds
#            printer 02:00:00:00:00:20  announces an _ipp._tcp printer over mDNS (zeroconf)
#            media   02:00:00:00:00:30  minidlna, announcing itself over SSDP
#            windows 02:00:00:00:00:40  wsdd, answering WS-Discovery probes
#            unknown 02:00:00:00:00:50  DHCP only, and a DNS question now and then
#            tablet  02:00:00:00:00:70  host name slate-tab-7, dual stack: its IPv4 lease and the
#                                       static 2001:db8:50::70/64; fetches from the video service
#                                       over IPv6 every few seconds
# WORKDIR/homenet.env holds the names, addresses and MAC addresses for the caller, as HN_...
# shell assignments (HN_ROUTER_NS, HN_CAMERA_MAC, HN_CAMERA_IP, ...).

set -euo pipefail

HOMENET_TOOLS=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

HOMENET_DEVICES=(camera printer media windows unknown tablet)
declare -A HOMENET_MAC=(
    [camera]=02:00:00:00:00:10
    [printer]=02:00:00:00:00:20
    [media]=02:00:00:00:00:30
    [windows]=02:00:00:00:00:40
    [unknown]=02:00:00:00:00:50
    [tablet]=02:00:00:00:00:70
)
# DHCP host name each device sends ("" sends none).
declare -A HOMENET_HOSTNAME=(
    [camera]=ipcam-1
    [printer]=inkwell-lj200
    [media]=mediaserver
    [windows]=winpc-1
    [unknown]=""
    [tablet]=slate-tab-7
)
HOMENET_CAMERA_VENDOR=VistacamHD

HOMENET_LAN_IF=br-lan
HOMENET_WAN_IF=wan0
HOMENET_ROUTER_IP=192.168.50.1
HOMENET_UPSTREAM_IP=198.51.100.1
HOMENET_CLOUD_IP=203.0.113.10
HOMENET_TIME_IP=203.0.113.11
HOMENET_NEWS_IP=203.0.113.20
HOMENET_ROGUE_DNS_IP=203.0.113.53
HOMENET_COLLECTOR_IP=192.0.2.10
HOMENET_STREAM_IP6=2001:db8:203::10
HOMENET_STREAM_FQDN=stream.slatecdn.example
HOMENET_TABLET_IP6=2001:db8:50::70
HOMENET_API_FQDN=api.vornel.example

# Further dnsmasq options for the upstream name server, set by the caller before homenet_up
# (e.g. --address=/some.example/203.0.113.99 for a whole zone of names).
HOMENET_UPSTREAM_OPTIONS=()

HOMENET_PREFIX=""
HOMENET_WORK=""
HOMENET_STATE=""
declare -A HOMENET_NS=()
declare -A HOMENET_IP=()

homenet_router_ns() {
    echo "${HOMENET_NS[router]}"
}

# The namespace of NAME (router, wan or a device).
homenet_ns() {
    local ns=${HOMENET_NS[$1]:-}
    if [ -z "$ns" ]; then
        echo "homenet: no namespace named '$1'" >&2
        return 1
    fi
    echo "$ns"
}

homenet_exec() {
    local ns
    ns=$(homenet_ns "$1")
    shift
    ip netns exec "$ns" "$@"
}

# Runs the command in its own session, so that it and every child it forks can be ended
# together through its PID, and so that a Ctrl-C on the terminal reaches only the caller, whose
# trap then ends things in order. The PID is recorded before anything else can fail. Needs job
# control off (as in any script), so that setsid need not fork and the PID stays the same.
homenet_spawn() {
    local name=$1 log=$2 ns
    shift 2
    ns=$(homenet_ns "$name")
    ip netns exec "$ns" setsid "$@" >"$log" 2>&1 </dev/null &
    echo "$! $name $1" >>"$HOMENET_STATE/pids"
    HOMENET_LAST_PID=$!
}

# Whether any process of the process group led by PID still runs (zombies do not count).
homenet_group_alive() {
    ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# Ends the process group led by PID: SIGTERM, then SIGKILL after 10 s.
homenet_stop_pid() {
    local pid=$1 tries
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for ((tries = 0; tries < 100; tries++)); do
        homenet_group_alive "$pid" || break
        sleep 0.1
    done
    if homenet_group_alive "$pid"; then
        echo "homenet: process $pid did not end on SIGTERM; sending SIGKILL" >&2
        kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

# homenet_poll PID SECONDS CMD...: runs CMD every 0.1 s until it succeeds, for at most SECONDS;
# fails as soon as the process PID, which CMD waits for, has ended.
homenet_poll() {
    local pid=$1 seconds=$2 tries
    shift 2
    for ((tries = 0; tries < seconds * 10; tries++)); do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

homenet_file_has() { grep -qF -- "$2" "$1" 2>/dev/null; }

# Waits until FILE holds TEXT, for at most SECONDS; fails when the process PID ends first.
homenet_wait_for_text() {
    local file=$1 text=$2 seconds=$3 pid=$4 what=$5
    homenet_poll "$pid" "$seconds" homenet_file_has "$file" "$text" && return 0
    echo "homenet: $what did not come up; its output:" >&2
    cat "$file" >&2 || true
    return 1
}

homenet_listens() {
    homenet_exec "$1" ss -Hltn "sport = :$3" | grep -qE "($2|0\.0\.0\.0|\*|\[::\]):$3 "
}

# Waits until something listens on ADDRESS:PORT (TCP) in NAME's namespace, on that address or
# on every address.
homenet_wait_for_listener() {
    local name=$1 address=$2 port=$3 pid=$4 log=$5
    homenet_poll "$pid" 20 homenet_listens "$name" "$address" "$port" && return 0
    echo "homenet: nothing listens on $address:$port in $name; output:" >&2
    cat "$log" >&2 || true
    return 1
}

homenet_add_netns() {
    local name=$1 ns="$HOMENET_PREFIX-$1"
    HOMENET_NS[$name]=$ns
    echo "$ns" >>"$HOMENET_STATE/netns"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
}

# /etc/netns/<ns>/FILE, which "ip netns exec" puts in place of /etc/FILE for that namespace.
homenet_netns_etc() {
    local ns=$1 dir="/etc/netns/$1"
    if [ ! -d /etc/netns ]; then
        echo /etc/netns >>"$HOMENET_STATE/etc-top"
        mkdir -p /etc/netns
    fi
    echo "$dir" >>"$HOMENET_STATE/etc"
    mkdir -p "$dir"
    # No name lookup ever leaves for the machine's own resolver.
    printf '127.0.0.1 localhost\n::1 localhost\n' >"$dir/hosts"
    printf 'nameserver %s\n' "${2:-$HOMENET_ROUTER_IP}" >"$dir/resolv.conf"
}

homenet_make_certificates() {
    local dir="$HOMENET_STATE/certs" log="$HOMENET_STATE/certs/openssl.log"
    mkdir -p "$dir"
    printf '%s\n' basicConstraints=CA:FALSE "subjectAltName=DNS:$HOMENET_API_FQDN" \
        extendedKeyUsage=serverAuth subjectKeyIdentifier=hash authorityKeyIdentifier=keyid \
        >"$dir/server.ext"
    printf '%s\n' basicConstraints=CA:FALSE extendedKeyUsage=clientAuth \
        subjectKeyIdentifier=hash authorityKeyIdentifier=keyid >"$dir/client.ext"
    if ! {
        openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Vornel Home Network Test CA' \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
            -keyout "$dir/ca.key" -out "$dir/ca.pem" &&
            openssl req -newkey rsa:2048 -nodes -subj "/CN=$HOMENET_API_FQDN" \
                -keyout "$dir/server.key" -out "$dir/server.csr" &&
            openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
                -CAcreateserial -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" &&
            openssl req -newkey rsa:2048 -nodes -subj '/CN=vornel home router' \
                -keyout "$dir/client.key" -out "$dir/client.csr" &&
            openssl x509 -req -in "$dir/client.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
                -CAcreateserial -days 30 -extfile "$dir/client.ext" -out "$dir/client.pem"
    } >"$log" 2>&1; then
        echo "homenet: openssl failed:" >&2
        cat "$log" >&2
        return 1
    fi
}

# The chain VORNEL in iptables and ip6tables of namespace NS, jumped to from FORWARD; with a
# second argument "tracked", followed by an accept of the connections conntrack knows, which
# also makes the kernel track connections in NS.
homenet_vornel_chains() {
    local ns=$1 tracked=${2:-} table
    for table in iptables ip6tables; do
        ip netns exec "$ns" "$table" -N VORNEL
        ip netns exec "$ns" "$table" -A FORWARD -j VORNEL
        if [ "$tracked" = tracked ]; then
            ip netns exec "$ns" "$table" -A FORWARD -m conntrack --ctstate ESTABLISHED,RELATED \
                -j ACCEPT
        fi
    done
}

# The namespaces router, device and wan of a measuring script, in HOMENET_NS.
homenet_add_router_device_wan() {
    homenet_add_netns router
    homenet_add_netns device
    homenet_add_netns wan
}

# homenet_measuring_wan ROUTER WAN: the router's wan0 198.51.100.2/24 to the wan's uplink0
# 198.51.100.1/24, the router's default route.
homenet_measuring_wan() {
    local router=$1 wan=$2
    ip -n "$router" link add wan0 type veth peer name uplink0 netns "$wan"
    ip -n "$router" addr add 198.51.100.2/24 dev wan0
    ip -n "$router" link set wan0 up
    ip -n "$wan" addr add 198.51.100.1/24 dev uplink0
    ip -n "$wan" link set uplink0 up
    ip -n "$router" route add default via 198.51.100.1
}

# homenet_one_device_lan DEVICE_IP DEVICE_MAC [BRIDGE-OPTION...]: the namespaces router,
# device and wan of a measuring script. The router's br-lan 192.168.50.1/24 (a bridge with the
# options given) has on its port lan-dev0 the device's eth0 (DEVICE_IP/24, DEVICE_MAC, its
# default route via the router); its wan0 198.51.100.2/24 leads to the wan's uplink0
# 198.51.100.1/24, its default route. The router knows the device, as it would after the
# device's first ARP.
homenet_one_device_lan() {
    local ip=$1 mac=$2 router device wan
    shift 2
    homenet_add_router_device_wan
    router=${HOMENET_NS[router]}
    device=${HOMENET_NS[device]}
    wan=${HOMENET_NS[wan]}
    ip -n "$router" link add br-lan type bridge stp_state 0 forward_delay 0 "$@"
    ip -n "$router" addr add 192.168.50.1/24 dev br-lan
    ip -n "$router" link set br-lan up
    ip -n "$router" link add lan-dev0 type veth peer name eth0 netns "$device"
    ip -n "$router" link set lan-dev0 master br-lan up
    ip -n "$device" link set eth0 address "$mac"
    ip -n "$device" addr add "$ip/24" dev eth0
    ip -n "$device" link set eth0 up
    ip -n "$device" route add default via 192.168.50.1
    homenet_measuring_wan "$router" "$wan"
    ip -n "$router" neigh replace "$ip" lladdr "$mac" dev br-lan nud permanent
}

homenet_build_router_and_wan() {
    local router wan
    homenet_add_netns router
    homenet_add_netns wan
    router=${HOMENET_NS[router]}
    wan=${HOMENET_NS[wan]}

    ip -n "$router" link add "$HOMENET_LAN_IF" type bridge stp_state 0 forward_delay 0 \
        mcast_snooping 0
    ip -n "$router" addr add "$HOMENET_ROUTER_IP/24" dev "$HOMENET_LAN_IF"
    ip -n "$router" addr add 2001:db8:50::1/64 dev "$HOMENET_LAN_IF" nodad
    ip -n "$router" link set "$HOMENET_LAN_IF" up
    ip -n "$router" link add "$HOMENET_WAN_IF" type veth peer name uplink0 netns "$wan"
    ip -n "$router" addr add 198.51.100.2/24 dev "$HOMENET_WAN_IF"
    ip -n "$router" addr add 2001:db8:51::2/64 dev "$HOMENET_WAN_IF" nodad
    ip -n "$router" link set "$HOMENET_WAN_IF" up
    ip -n "$router" route add default via "$HOMENET_UPSTREAM_IP"
    ip -n "$router" -6 route add default via 2001:db8:51::1
    ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    homenet_vornel_chains "$router" tracked

    # The internet: its addresses sit on lo, and the home network is routed back (no NAT).
    ip -n "$wan" addr add "$HOMENET_UPSTREAM_IP/24" dev uplink0
    ip -n "$wan" addr add 2001:db8:51::1/64 dev uplink0 nodad
    ip -n "$wan" link set uplink0 up
    local address
    for address in "$HOMENET_CLOUD_IP" "$HOMENET_TIME_IP" "$HOMENET_NEWS_IP" "$HOMENET_COLLECTOR_IP" \
        "$HOMENET_ROGUE_DNS_IP"; do
        ip -n "$wan" addr add "$address/32" dev lo
    done
    ip -n "$wan" addr add 2001:db8::10/128 dev lo nodad
    ip -n "$wan" addr add "$HOMENET_STREAM_IP6/128" dev lo nodad
    ip -n "$wan" route add 192.168.50.0/24 via 198.51.100.2
    ip -n "$wan" -6 route add 2001:db8:50::/64 via 2001:db8:51::2

    homenet_netns_etc "$router"
    homenet_netns_etc "$wan" "$HOMENET_UPSTREAM_IP"
}

homenet_start_dnsmasq() {
    local name=$1 label=$2 pidfile="$HOMENET_STATE/dnsmasq-$2.pid" log="$HOMENET_STATE/dnsmasq-$2.log"
    shift 2
    # dnsmasq writes its pid file once its sockets are bound. It keeps the root user, so that
    # it can be ended by the PID recorded here.
    homenet_spawn "$name" "$log" dnsmasq --conf-file=/dev/null --keep-in-foreground \
        --pid-file="$pidfile" --log-facility=- --user=root --group=root --no-resolv --no-hosts \
        --bind-interfaces "$@"
    homenet_poll "$HOMENET_LAST_PID" 20 test -s "$pidfile" && return 0
    echo "homenet: dnsmasq ($label) did not start:" >&2
    cat "$log" >&2
    return 1
}

homenet_start_services() {
    local web
    # Upstream name server: records served with a TTL of two minutes; other names under
    # .example do not exist.
    homenet_start_dnsmasq wan upstream --listen-address="$HOMENET_UPSTREAM_IP" --local-ttl=120 \
        --local=/example/ \
        --host-record="cloud.vistacam.example,$HOMENET_CLOUD_IP,2001:db8::10" \
        --cname=alias.vistacam.example,cloud.vistacam.example \
        --host-record="time.vistacam.example,$HOMENET_TIME_IP" \
        --host-record="news.example,$HOMENET_NEWS_IP" \
        --host-record="$HOMENET_STREAM_FQDN,$HOMENET_STREAM_IP6" "${HOMENET_UPSTREAM_OPTIONS[@]}"
    # A name server an attacker runs: it says the camera's cloud is at the news site, directly
    # or at the end of a chain from a name of its own.
    homenet_start_dnsmasq wan rogue --listen-address="$HOMENET_ROGUE_DNS_IP" \
        --host-record="cloud.vistacam.example,$HOMENET_NEWS_IP" \
        --cname=evil.example,cloud.vistacam.example
    # The router's server: leases of two minutes, so that every device renews (and says its
    # name again) every minute; no cache, so that every question crosses the WAN.
    homenet_start_dnsmasq router router --listen-address="$HOMENET_ROUTER_IP" \
        --server="$HOMENET_UPSTREAM_IP" --server=/evil.example/"$HOMENET_ROGUE_DNS_IP" \
        --cache-size=0 --no-ping --dhcp-authoritative \
        --dhcp-range=192.168.50.100,192.168.50.150,255.255.255.0,2m \
        --dhcp-leasefile="$HOMENET_STATE/dnsmasq.leases"

    for web in cloud:"$HOMENET_CLOUD_IP" news:"$HOMENET_NEWS_IP" stream:"$HOMENET_STREAM_IP6"; do
        local site=${web%%:*} address=${web#*:} listening
        mkdir -p "$HOMENET_STATE/www-$site"
        echo "<html><body>$site at $address</body></html>" >"$HOMENET_STATE/www-$site/index.html"
        homenet_spawn wan "$HOMENET_STATE/www-$site.log" /usr/bin/python3 -m http.server \
            --bind "$address" --directory "$HOMENET_STATE/www-$site" 80
        # ss shows an IPv6 address in brackets.
        listening=$address
        [[ $address == *:* ]] && listening="\[$address\]"
        homenet_wait_for_listener wan "$listening" 80 "$HOMENET_LAST_PID" "$HOMENET_STATE/www-$site.log"
    done

    homenet_make_certificates
    local certs="$HOMENET_STATE/certs" etc="/etc/netns/${HOMENET_NS[router]}"
    # The daemon resolves the API through the router's hosts file and trusts the test CA.
    echo "$HOMENET_COLLECTOR_IP $HOMENET_API_FQDN" >>"$etc/hosts"
    mkdir -p "$etc/ssl/certs"
    cp "$certs/ca.pem" "$etc/ssl/certs/ca-certificates.crt"
    mkdir -p "$HOMENET_STATE/collector"
    homenet_spawn wan "$HOMENET_STATE/collector.log" /usr/bin/python3 \
        "$HOMENET_TOOLS/collector.py" "$HOMENET_STATE/collector" --listen "$HOMENET_COLLECTOR_IP" \
        --port 443 --cert "$certs/server.pem" --key "$certs/server.key" --ca "$certs/ca.pem"
    homenet_wait_for_text "$HOMENET_STATE/collector.log" "listening on $HOMENET_COLLECTOR_IP:443" 20 \
        "$HOMENET_LAST_PID" collector
}

# A device namespace on br-lan with its fixed MAC address.
homenet_add_device() {
    local name=$1 ns router=${HOMENET_NS[router]}
    homenet_add_netns "$name"
    ns=${HOMENET_NS[$name]}
    homenet_netns_etc "$ns"
    ip -n "$router" link add "lan-$name" type veth peer name eth0 netns "$ns"
    ip -n "$router" link set "lan-$name" master "$HOMENET_LAN_IF" up
    ip -n "$ns" link set eth0 address "${HOMENET_MAC[$name]}"
    ip -n "$ns" link set eth0 up
}

# Sets HOMENET_IP[NAME] to the device's LAN address; fails while it has none.
homenet_read_address() {
    local address
    address=$(ip -n "${HOMENET_NS[$1]}" -4 -o addr show dev eth0 |
        sed -n 's|.* inet \(192\.168\.50\.[0-9]*\)/24.*|\1|p')
    [ -n "$address" ] && HOMENET_IP[$1]=$address
}

# Runs udhcpc for the device in the background (it renews for as long as it runs) and waits for
# the address.
homenet_dhcp() {
    local name=$1 options=()
    [ -n "${HOMENET_HOSTNAME[$name]}" ] && options+=(-x "hostname:${HOMENET_HOSTNAME[$name]}")
    [ "$name" = camera ] && options+=(-V "$HOMENET_CAMERA_VENDOR")
    homenet_spawn "$name" "$HOMENET_STATE/udhcpc-$name.log" udhcpc -i eth0 -f -t 10 -T 1 \
        -s "$HOMENET_STATE/udhcpc.script" "${options[@]}"
    homenet_poll "$HOMENET_LAST_PID" 30 homenet_read_address "$name" && return 0
    echo "homenet: $name got no address; udhcpc said:" >&2
    cat "$HOMENET_STATE/udhcpc-$name.log" >&2
    return 1
}

homenet_write_device_files() {
    cat >"$HOMENET_STATE/udhcpc.script" <<'EOF'
#!/bin/sh
# Configures what the DHCP server handed out; a renewal of the same address changes nothing.
case "$1" in
deconfig)
    ip -4 addr flush dev "$interface"
    ;;
bound|renew)
    if ! ip -4 -o addr show dev "$interface" | grep -q " inet $ip/"; then
        ip -4 addr flush dev "$interface"
        ip addr add "$ip/$mask" dev "$interface"
    fi
    if [ -n "$router" ]; then
        ip route replace default via "${router%% *}" dev "$interface"
    fi
    ;;
esac
exit 0
EOF
    chmod 755 "$HOMENET_STATE/udhcpc.script"

    # The camera phones home: its cloud names over UDP (with dig's default EDNS) and TCP, then
    # HTTP to its cloud and to a site it has no business with. One line per round.
    cat >"$HOMENET_STATE/camera.sh" <<EOF
#!/usr/bin/env bash
while true; do
    dig @$HOMENET_ROUTER_IP +tries=1 +time=2 cloud.vistacam.example >/dev/null 2>&1
    dig @$HOMENET_ROUTER_IP +tcp +tries=1 +time=2 alias.vistacam.example >/dev/null 2>&1
    dig @$HOMENET_ROUTER_IP +tries=1 +time=2 time.vistacam.example >/dev/null 2>&1
    cloud=\$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 http://cloud.vistacam.example/)
    news=\$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 http://news.example/)
    echo "\$(date +%T) cloud.vistacam.example \$cloud news.example \$news"
    sleep 4
done
EOF
    # The tablet watches videos: its service's name over IPv4 (an AAAA question), the page over
    # IPv6. One line per round.
    cat >"$HOMENET_STATE/tablet.sh" <<EOF
#!/usr/bin/env bash
while true; do
    stream=\$(curl -6 -s -o /dev/null -w '%{http_code}' --max-time 3 http://$HOMENET_STREAM_FQDN/)
    echo "\$(date +%T) $HOMENET_STREAM_FQDN \$stream"
    sleep 4
done
EOF
    cat >"$HOMENET_STATE/unknown.sh" <<EOF
#!/usr/bin/env bash
while true; do
    dig @$HOMENET_ROUTER_IP +short +tries=1 +time=2 news.example
    sleep 20
done
EOF

    cat >"$HOMENET_STATE/printer.py" <<'EOF'
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

address = sys.argv[1]
info = ServiceInfo("_ipp._tcp.local.", "Inkwell LaserJet 200._ipp._tcp.local.",
                   addresses=[socket.inet_aton(address)], port=631,
                   properties={"txtvers": "1", "usb_MFG": "Inkwell", "usb_MDL": "LaserJet 200",
                               "ty": "Inkwell LaserJet 200", "rp": "ipp/print"},
                   server="inkwell-lj200.local.")
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
zc.register_service(info)
print("registered", flush=True)
while True:
    time.sleep(60)
EOF

    mkdir -p "$HOMENET_STATE/minidlna/media" "$HOMENET_STATE/minidlna/db" "$HOMENET_STATE/minidlna/log"
    cat >"$HOMENET_STATE/minidlna/minidlna.conf" <<EOF
media_dir=$HOMENET_STATE/minidlna/media
db_dir=$HOMENET_STATE/minidlna/db
log_dir=$HOMENET_STATE/minidlna/log
friendly_name=Living Room Media
serial=LR-0001
network_interface=eth0
port=8200
inotify=no
notify_interval=10
EOF
}

homenet_start_devices() {
    local name
    for name in "${HOMENET_DEVICES[@]}"; do
        homenet_add_device "$name"
    done
    for name in "${HOMENET_DEVICES[@]}"; do
        homenet_dhcp "$name"
    done
    # The tablet's IPv6 side: a static address on the LAN's prefix, the router as its gateway.
    homenet_exec tablet ip addr add "$HOMENET_TABLET_IP6/64" dev eth0 nodad
    homenet_exec tablet ip -6 route add default via 2001:db8:50::1 dev eth0

    homenet_spawn camera "$HOMENET_STATE/camera.log" bash "$HOMENET_STATE/camera.sh"
    homenet_spawn unknown "$HOMENET_STATE/unknown.log" bash "$HOMENET_STATE/unknown.sh"
    homenet_spawn tablet "$HOMENET_STATE/tablet.log" bash "$HOMENET_STATE/tablet.sh"
    homenet_spawn printer "$HOMENET_STATE/printer.log" /usr/bin/python3 \
        "$HOMENET_STATE/printer.py" "${HOMENET_IP[printer]}"
    homenet_wait_for_text "$HOMENET_STATE/printer.log" registered 30 "$HOMENET_LAST_PID" \
        "the printer's mDNS responder"
    homenet_spawn media "$HOMENET_STATE/minidlna.log" minidlnad -S -f \
        "$HOMENET_STATE/minidlna/minidlna.conf" -P "$HOMENET_STATE/minidlna/minidlna.pid"
    homenet_wait_for_listener media "${HOMENET_IP[media]}" 8200 "$HOMENET_LAST_PID" \
        "$HOMENET_STATE/minidlna.log"
    homenet_spawn windows "$HOMENET_STATE/wsdd.log" /usr/bin/python3 /usr/sbin/wsdd -i eth0 -4 \
        --no-http -n WINPC-1
}

homenet_write_env() {
    local env="$HOMENET_WORK/homenet.env" name upper
    {
        printf '%s=%q\n' HN_PREFIX "$HOMENET_PREFIX" HN_ROUTER_NS "${HOMENET_NS[router]}" \
            HN_WAN_NS "${HOMENET_NS[wan]}" HN_LAN_IF "$HOMENET_LAN_IF" \
            HN_WAN_IF "$HOMENET_WAN_IF" HN_ROUTER_IP "$HOMENET_ROUTER_IP" \
            HN_UPSTREAM_IP "$HOMENET_UPSTREAM_IP" HN_CLOUD_IP "$HOMENET_CLOUD_IP" \
            HN_TIME_IP "$HOMENET_TIME_IP" HN_NEWS_IP "$HOMENET_NEWS_IP" \
            HN_ROGUE_DNS_IP "$HOMENET_ROGUE_DNS_IP" \
            HN_COLLECTOR_IP "$HOMENET_COLLECTOR_IP" HN_API_FQDN "$HOMENET_API_FQDN" \
            HN_CA "$HOMENET_STATE/certs/ca.pem" \
            HN_CLIENT_CERT "$HOMENET_STATE/certs/client.pem" \
            HN_CLIENT_KEY "$HOMENET_STATE/certs/client.key" \
            HN_COLLECTOR_DIR "$HOMENET_STATE/collector" \
            HN_CAMERA_LOG "$HOMENET_STATE/camera.log" \
            HN_TABLET_LOG "$HOMENET_STATE/tablet.log" HN_TABLET_IP6 "$HOMENET_TABLET_IP6" \
            HN_STREAM_IP6 "$HOMENET_STREAM_IP6" HN_STREAM_FQDN "$HOMENET_STREAM_FQDN" \
            HN_DEVICES "${HOMENET_DEVICES[*]}"
        for name in "${HOMENET_DEVICES[@]}"; do
            upper=${name^^}
            printf '%s=%q\n' "HN_${upper}_NS" "$HOMENET_PREFIX-$name" \
                "HN_${upper}_MAC" "${HOMENET_MAC[$name]}" \
                "HN_${upper}_IP" "${HOMENET_IP[$name]:-}" \
                "HN_${upper}_HOSTNAME" "${HOMENET_HOSTNAME[$name]}"
        done
    } >"$env"
}

# Makes the directory HOMENET_STATE with the empty lists of what homenet_down removes:
# processes, namespaces and /etc/netns directories. homenet_up calls it; a script that builds
# a network of its own with homenet_add_netns and homenet_spawn does too, after setting
# HOMENET_WORK, HOMENET_PREFIX and HOMENET_STATE.
homenet_init_state() {
    mkdir "$HOMENET_STATE"
    : >"$HOMENET_STATE/pids"
    : >"$HOMENET_STATE/netns"
    : >"$HOMENET_STATE/etc"
}

# homenet_measuring_work NAME TAG: the work a measuring script NAME (conntrack-loss, ...) runs
# in: WORK, a fresh /tmp/TAG.XXXXXX, with RUN ($WORK/run) and the homenet state in it, for
# namespaces named vperf-<pid>-... (or HOMENET_PREFIX when set before); fail MESSAGE says NAME:
# MESSAGE and exits 1. On exit (also Ctrl-C) the script's measuring_cleanup runs when it has
# one, then homenet_down, and WORK goes.
homenet_measuring_work() {
    MEASURING_NAME=$1
    WORK=$(mktemp -d "/tmp/$2.XXXXXX")
    RUN="$WORK/run"
    HOMENET_WORK=$WORK
    HOMENET_PREFIX=${HOMENET_PREFIX:-vperf-$$}
    HOMENET_STATE="$WORK/homenet"
    trap homenet_measuring_exit EXIT
    trap 'exit 130' INT TERM
    mkdir "$RUN"
    homenet_init_state
    # Defined here, not when sourced: the tests that source this file bring their own.
    # shellcheck disable=SC2317 # called by the script
    fail() {
        echo "$MEASURING_NAME: $*" >&2
        exit 1
    }
}

# shellcheck disable=SC2317 # run by the trap
homenet_measuring_exit() {
    local status=$?
    trap - EXIT INT TERM
    if declare -F measuring_cleanup >/dev/null; then
        measuring_cleanup || true
    fi
    homenet_down
    rm -rf "$WORK"
    exit "$status"
}

homenet_up() {
    local work=$1 hook=${2:-}
    if [ -n "$HOMENET_STATE" ]; then
        echo "homenet: already up in $HOMENET_WORK" >&2
        return 1
    fi
    HOMENET_WORK=$(cd "$work" && pwd)
    HOMENET_PREFIX="vornel-hn-$$"
    HOMENET_STATE="$HOMENET_WORK/homenet"
    homenet_init_state

    homenet_build_router_and_wan
    homenet_write_device_files
    homenet_start_services
    homenet_write_env
    if [ -n "$hook" ]; then
        "$hook"
    fi
    homenet_start_devices
    homenet_write_env
}

homenet_down() {
    [ -n "$HOMENET_STATE" ] && [ -d "$HOMENET_STATE" ] || return 0
    local pid rest ns dir
    # Processes first, the last started first (a daemon started by the caller before the
    # services it talks to), then the namespaces they ran in.
    if [ -s "$HOMENET_STATE/pids" ]; then
        while read -r pid rest; do
            homenet_stop_pid "$pid"
        done < <(tac "$HOMENET_STATE/pids")
    fi
    while read -r ns; do
        ip netns del "$ns" 2>/dev/null || true
    done <"$HOMENET_STATE/netns"
    while read -r dir; do
        rm -rf "$dir"
    done <"$HOMENET_STATE/etc"
    if [ -s "$HOMENET_STATE/etc-top" ]; then
        rmdir /etc/netns 2>/dev/null || true
    fi
    rm -rf "$HOMENET_STATE" "$HOMENET_WORK/homenet.env"
    HOMENET_STATE=""
    HOMENET_NS=()
    HOMENET_IP=()
}
