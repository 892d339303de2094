# Shared by the project's commands: root check, Debian packages, the build.
# Sourced, not run.

# Prints the comment block at the top of the script that calls it (its usage, up to the line
# "set -euo ...") and exits with status $1 (default 1).
script_usage() {
    sed -n '2,/^set -euo/p' "${BASH_SOURCE[1]}" | sed -e '$d' -e 's/^# \{0,1\}//'
    exit "${1:-1}"
}

# Prints the absolute path of the daemon binary $2 for the measuring script $1, or says how to
# build the Release build it wants and exits 1.
measured_binary() {
    local script=$1 binary=$2
    [ -x "$binary" ] || {
        echo "$script: no daemon at $binary (build it: cmake -S . -B build-perf" \
            "-DCMAKE_BUILD_TYPE=Release && cmake --build build-perf --target vornel)" >&2
        exit 1
    }
    echo "$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"
}

require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$0: must run as root (it installs packages and creates network namespaces)" >&2
        exit 1
    fi
}

# Installs the Debian packages that are missing, non-interactively and without letting any
# package start its service.
install_packages() {
    local missing=() package
    local -A seen=()
    for package in "$@"; do
        [ -n "${seen[$package]:-}" ] && continue
        seen[$package]=1
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    echo "Installing: ${missing[*]}"
    local policy=/usr/sbin/policy-rc.d created_policy=""
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        created_policy=1
    fi
    local status=0
    {
        DEBIAN_FRONTEND=noninteractive apt-get update -q &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
                -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
    } || status=$?
    [ -n "$created_policy" ] && rm -f "$policy"
    return $status
}

# What building and running the daemon needs.
BUILD_PACKAGES=(
    build-essential cmake pkg-config
    libyaml-cpp-dev libcap-dev libcurl4-openssl-dev nlohmann-json3-dev libtins-dev libipset-dev
    libnetfilter-conntrack-dev libnftables-dev
    iproute2 iptables ipset nftables
)
# What the demo's virtual home network runs (tools/lib/homenet.sh): the router's DHCP and DNS
# server and the upstream name server, the devices' DHCP client and DNS questions, a UPnP media
# server, an mDNS printer, a WS-Discovery host, the web servers and the report collector with
# its certificates.
DEMO_PACKAGES=(
    dnsmasq-base udhcpc bind9-dnsutils curl
    minidlna wsdd python3 python3-zeroconf
    openssl procps util-linux
)
# What the test suite needs on top; its end-to-end test runs the whole home network as well.
TEST_PACKAGES=(
    libgtest-dev libbenchmark-dev clang-format iputils-ping python3
    # DNS and DHCP peers of the capture tests
    dnsmasq-base udhcpc bind9-dnsutils
    # UPnP media server announcing itself to the SSDP tests
    minidlna
    # mDNS and WS-Discovery peers, and the captures that watch the router's interfaces
    python3-zeroconf wsdd tcpdump
    # certificates for the HTTPS uploads to the test collector
    openssl
    # an independent DNS decoder for the DNS reader's tests; clang and libFuzzer for the fuzz
    # targets
    python3-dnspython clang libclang-rt-14-dev
    # the packaging tests: OpenWrt's shell (busybox ash) besides dash, and systemd-analyze,
    # which rates the systemd unit
    busybox systemd
)

# Removes what a virtual home network (tools/lib/homenet.sh) left behind when the script that
# built it was killed: the programs still running in its namespaces, the namespaces and their
# /etc/netns entries. Only networks whose builder (the PID in the name) no longer runs.
sweep_stale_homenets() {
    local ns builder pids
    for ns in $(ip netns list 2>/dev/null | awk '/^vornel-hn-[0-9]+-/ {print $1}'); do
        builder=${ns#vornel-hn-}
        builder=${builder%%-*}
        kill -0 "$builder" 2>/dev/null && continue
        pids=$(ip netns pids "$ns" 2>/dev/null || true)
        [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
        ip netns del "$ns" 2>/dev/null || true
        rm -rf "/etc/netns/$ns"
    done
}

# build_tree DIR [--target T] CMAKE-OPTIONS...: configures the project into DIR and builds it
# (or only target T).
build_tree() {
    local tree=$1 target=()
    shift
    if [ "${1:-}" = --target ]; then
        target=(--target "$2")
        shift 2
    fi
    cmake -S "$PROJECT_ROOT" -B "$tree" "$@"
    cmake --build "$tree" -j"$(nproc)" "${target[@]}"
}
