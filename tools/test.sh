#!/usr/bin/env bash
# Runs the whole test suite on a fresh Debian 12 machine, as root: installs what it needs,
# builds with AddressSanitizer, UndefinedBehaviorSanitizer and warnings as errors, checks the
# formatting and runs every test.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$PROJECT_ROOT/tools/lib/common.sh"

require_root
# With the cross compilers and qemu of the cross-builds below, so that one apt-get update serves
# them all.
install_packages "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}" \
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf g++-aarch64-linux-gnu \
    binutils-aarch64-linux-gnu qemu-user

build_tree "$PROJECT_ROOT/build" -DCMAKE_BUILD_TYPE=Debug -DVORNEL_SANITIZE=ON -DVORNEL_WERROR=ON \
    -DVORNEL_TESTS=ON -DVORNEL_BENCH=ON

# The daemon and the fuzz targets again with clang, the targets linked with libFuzzer: the code
# has to compile with both compilers. Each libFuzzer binary runs its corpus once (-runs=0); a
# failure there is reported after the tests, which also replay every corpus (Fuzz.*.Replay).
echo "Building the daemon and the fuzz targets with clang"
build_tree "$PROJECT_ROOT/build-fuzz" --target vornel_fuzzers -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVORNEL_FUZZ=ON -DVORNEL_WERROR=ON \
    -DVORNEL_TESTS=OFF -DVORNEL_BENCH=OFF
cmake --build "$PROJECT_ROOT/build-fuzz" -j"$(nproc)" --target vornel
libfuzzer_failures=()
for source in "$PROJECT_ROOT"/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    # In a network namespace of its own, as the replay tests: no input reaches the network.
    unshare --net "$PROJECT_ROOT/build-fuzz/fuzz/$name" -runs=0 \
        "$PROJECT_ROOT/fuzz/corpus/${name#fuzz_}" >"$PROJECT_ROOT/build-fuzz/$name.log" 2>&1 ||
        libfuzzer_failures+=("$name")
done

# The daemon for two router architectures with Debian's cross compilers, warnings fatal, and
# the unit tests that need no network namespace under qemu-user; the lean build (no
# ipset/iptables backend) for arm64. mipsel on demand: tools/cross-build.sh mipsel.
for arch in armhf arm64; do
    echo "Cross-building for $arch"
    VORNEL_CROSS_JOBS=$(nproc) bash "$PROJECT_ROOT/tools/cross-build.sh" "$arch"
done
VORNEL_CROSS_JOBS=$(nproc) bash "$PROJECT_ROOT/tools/cross-build.sh" arm64 --lean

echo "Checking formatting"
cd "$PROJECT_ROOT"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror

# Tests remove their network namespaces themselves; this sweeps up after a test that crashed or
# was ended at its time limit.
sweep_test_namespaces() {
    ip netns list 2>/dev/null | awk '/^vornel-t-/ {print $1}' | xargs -r -n1 ip netns del 2>/dev/null || true
    sweep_stale_homenets
}
trap sweep_test_namespaces EXIT

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$PROJECT_ROOT/build"
ctest --output-on-failure -j"$(nproc)"
if [ ${#libfuzzer_failures[@]} -gt 0 ]; then
    echo "libFuzzer runs over the corpus failed: ${libfuzzer_failures[*]} (logs in build-fuzz/)"
    exit 1
fi
