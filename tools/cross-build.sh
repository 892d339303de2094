#!/usr/bin/env bash
# Cross-builds the daemon and its unit tests for a router's architecture with Debian's cross
# compiler, warnings fatal, and runs the unit tests that need no network namespace under
# qemu-user.
#
# Usage: tools/cross-build.sh ARCH [--lean] [--no-tests]
#   ARCH        arm64, armhf or mipsel
#   --lean      leave out the ipset/iptables backend (-DVORNEL_IPTABLES=OFF): builds the daemon
#               alone, size-optimised, and checks under qemu that it refuses that backend
#   --no-tests  build the daemon alone, size-optimised (MinSizeRel with LTO), and run nothing
# It ends with the stripped and gzipped size of the daemon and the libraries it needs.
#
# The build dependencies of ARCH are fetched with apt-get into a private folder and unpacked
# into a sysroot of their own (build-cross/ARCH/sysroot): the host's package database and
# its installed packages are left alone. Only the cross compiler and qemu-user are installed
# on the host. qemu runs the test binary with -L on the sysroot; binfmt is not needed.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$PROJECT_ROOT/tools/lib/common.sh"

[ $# -ge 1 ] || script_usage
ARCH=$1
shift
LEAN=OFF
TESTS=ON
for option in "$@"; do
    case $option in
        --lean) LEAN=ON TESTS=OFF ;;
        --no-tests) TESTS=OFF ;;
        *) script_usage ;;
    esac
done
case $ARCH in
    arm64) TRIPLET=aarch64-linux-gnu QEMU=qemu-aarch64 ;;
    armhf) TRIPLET=arm-linux-gnueabihf QEMU=qemu-arm ;;
    mipsel) TRIPLET=mipsel-linux-gnu QEMU=qemu-mipsel ;;
    *) script_usage ;;
esac
require_root
install_packages cmake pkg-config "g++-$TRIPLET" "binutils-$TRIPLET" qemu-user

# What the build needs of the target, as the host's BUILD_PACKAGES; their dependencies come
# along. libc6 and libstdc++6 are what qemu runs the binaries with.
SYSROOT_PACKAGES=(
    libyaml-cpp-dev libcap-dev libcurl4-openssl-dev nlohmann-json3-dev libtins-dev libipset-dev
    libnetfilter-conntrack-dev libnftables-dev libmnl-dev libgtest-dev libc6 libstdc++6
)
CROSS_ROOT="$PROJECT_ROOT/build-cross/$ARCH"
SYSROOT="$CROSS_ROOT/sysroot"
APT_DIR="$CROSS_ROOT/apt"
# apt with a state of its own: ARCH as its only architecture, an empty package database, and
# lists and downloads under APT_DIR.
APT_OPTIONS=(
    -o "APT::Architecture=$ARCH" -o "APT::Architectures=$ARCH"
    -o "Dir::State=$APT_DIR/state" -o "Dir::State::status=$APT_DIR/state/status"
    -o "Dir::Cache=$APT_DIR/cache" -o Debug::NoLocking=1 -o Acquire::Retries=5
    -o APT::Sandbox::User=root
    -o APT::Install-Recommends=false
)

# Runs "$@" up to three times, a little apart: a mirror's hiccup is not a failed build.
with_retries() {
    local attempt
    for attempt in 1 2 3; do
        "$@" && return 0
        echo "cross-build: attempt $attempt of '$*' failed" >&2
        sleep $((attempt * 5))
    done
    return 1
}

# The sysroot is made once per set of packages; a changed list makes it anew.
make_sysroot() {
    # The stamp names the packages and how they were unpacked (the second layout).
    local stamp="$SYSROOT/.packages" wanted="layout 2: ${SYSROOT_PACKAGES[*]}"
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        return 0
    fi
    echo "cross-build: fetching the $ARCH build dependencies into $SYSROOT"
    rm -rf "$SYSROOT" "$APT_DIR"
    mkdir -p "$APT_DIR/state/lists/partial" "$APT_DIR/cache/archives/partial" "$SYSROOT"
    : >"$APT_DIR/state/status"
    with_retries apt-get -q "${APT_OPTIONS[@]}" update
    with_retries apt-get -q -y "${APT_OPTIONS[@]}" install --download-only "${SYSROOT_PACKAGES[@]}"
    # The cross compiler brings its own C and C++ libraries' headers and link files: those of
    # the sysroot are left out, so that its include folder holds the libraries' headers alone.
    local deb
    for deb in "$APT_DIR"/cache/archives/*.deb; do
        case $(dpkg-deb -f "$deb" Package) in
            libc6-dev | linux-libc-dev | libcrypt-dev | libstdc++-*-dev | libgcc-*-dev) continue ;;
        esac
        dpkg-deb -x "$deb" "$SYSROOT"
    done
    # Absolute links (libfoo.so -> /lib/...) would point into the host: make them relative.
    find "$SYSROOT" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
        ln -sfn "$SYSROOT$(readlink "$link")" "$link"
    done
    # So are the paths in the linker scripts (libc.so and the like).
    { grep -rlZ --include='*.so' 'GNU ld script' "$SYSROOT/usr/lib" "$SYSROOT/lib" || true; } |
        xargs -0 -r sed -i -E "s# (/usr)?/lib/# $SYSROOT\1/lib/#g"
    rm -rf "$APT_DIR/cache/archives"
    echo "$wanted" >"$stamp"
}

make_sysroot

BUILD_DIR="$CROSS_ROOT/build"
[ "$LEAN" = ON ] && BUILD_DIR+="-lean"
[ "$TESTS" = OFF ] && BUILD_DIR+="-size"
IPTABLES_BACKEND=ON
[ "$LEAN" = ON ] && IPTABLES_BACKEND=OFF
CMAKE_OPTIONS=(
    -DCMAKE_TOOLCHAIN_FILE="$PROJECT_ROOT/tools/cross-toolchain.cmake"
    -DVORNEL_CROSS_TRIPLET="$TRIPLET" -DVORNEL_CROSS_SYSROOT="$SYSROOT"
    -DVORNEL_CROSS_EMULATOR="$QEMU"
    -DCMAKE_BUILD_TYPE=MinSizeRel -DVORNEL_WERROR=ON -DVORNEL_BENCH=OFF
    -DVORNEL_IPTABLES=$IPTABLES_BACKEND
)
if [ "$TESTS" = ON ]; then
    CMAKE_OPTIONS+=(-DVORNEL_TESTS=ON)
    targets=(vornel vornel_tests)
else
    CMAKE_OPTIONS+=(-DVORNEL_TESTS=OFF -DVORNEL_SIZE=ON)
    targets=(vornel)
fi
cmake -S "$PROJECT_ROOT" -B "$BUILD_DIR" "${CMAKE_OPTIONS[@]}" >"$BUILD_DIR.configure.log" 2>&1 || {
    cat "$BUILD_DIR.configure.log"
    exit 1
}
cmake --build "$BUILD_DIR" -j"${VORNEL_CROSS_JOBS:-4}" --target "${targets[@]}"

stripped="$BUILD_DIR/vornel.stripped"
"$TRIPLET-strip" -o "$stripped" "$BUILD_DIR/vornel"
echo "cross-build: $ARCH daemon: $(stat -c %s "$stripped") bytes stripped," \
    "$(gzip -9 -c "$stripped" | wc -c) gzipped; needs:" \
    "$("$TRIPLET-readelf" -d "$stripped" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

# The lean daemon asked for the backend it leaves out: it must refuse to start, saying why.
if [ "$LEAN" = ON ]; then
    check_dir=$(mktemp -d)
    trap 'rm -rf "$check_dir"' EXIT
    printf 'FirewallBackend: iptables\nPidFile: %s/vornel.pid\nMatchFile: ""\nDumpFile: ""\nDnsCacheFile: ""\nDeviceProfilesFile: %s/none.json\n' \
        "$check_dir" "$check_dir" >"$check_dir/vornel.yml"
    status=0
    # In a network namespace of its own: nothing it does reaches the host's network.
    unshare --net "$QEMU" -L "$SYSROOT" "$BUILD_DIR/vornel" -n -c "$check_dir/vornel.yml" \
        >"$check_dir/log" 2>&1 || status=$?
    expected="Vornel: Stopping on error: FirewallBackend iptables cannot enforce here: this build leaves out"
    if [ "$status" -ne 1 ] || ! grep -qF "$expected" "$check_dir/log" || [ -e "$check_dir/vornel.pid" ]; then
        echo "cross-build: the lean $ARCH daemon did not refuse FirewallBackend: iptables (status $status):" >&2
        cat "$check_dir/log" >&2
        echo "$ARCH lean: 0 passed, 1 failed"
        exit 1
    fi
    echo "cross-build: the lean $ARCH daemon refuses FirewallBackend: iptables: $(grep -F "$expected" "$check_dir/log" | sed 's/.*Vornel: //')"
fi

[ "$TESTS" = ON ] || exit 0

# The suites that need no network namespace, no daemon process and no kernel set: those of
# the test files that use none of the fixtures that make them.
namespace_free_suites() {
    local file
    for file in "$PROJECT_ROOT"/tests/{base,daemon,inventory,dns,profiles,sources,reporting}/*.cpp; do
        grep -qE 'NetworkNamespace|EnterNamespace|DaemonProcess|IpsetNamespaceTest|netns|unshare' \
            "$file" && continue
        sed -nE 's/^(TEST|TEST_F|TEST_P|TYPED_TEST)\(([A-Za-z0-9_]+),.*/\2/p' "$file"
    done | sort -u
}
filter=$(namespace_free_suites | sed 's/$/.*/' | paste -sd: -)
echo "cross-build: running the namespace-free unit tests under $QEMU"
cd "$BUILD_DIR"
status=0
"$QEMU" -L "$SYSROOT" "$BUILD_DIR/tests/vornel_tests" --gtest_brief=1 --gtest_filter="$filter" \
    >"$BUILD_DIR/unit-tests.log" 2>&1 || status=$?
grep -vE '^\[ *(OK|RUN) *\]' "$BUILD_DIR/unit-tests.log" | grep -E '^\[|Failure' || true
ran=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from ([0-9]+) test suites? ran.*/\1 tests of \2 suites/p' \
    "$BUILD_DIR/unit-tests.log")
failed=$(grep -c '^\[  FAILED  \] [A-Za-z]' "$BUILD_DIR/unit-tests.log" || true)
passed=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' "$BUILD_DIR/unit-tests.log")
echo "cross-build: $ARCH under $QEMU: ${ran:-no tests ran}"
echo "$ARCH: ${passed:-0} passed, ${failed:-0} failed"
exit "$status"
