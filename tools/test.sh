#!/usr/bin/env bash
# Runs the whole test suite on a fresh Debian 12 machine, as root: installs what it needs,
# builds with AddressSanitizer, UndefinedBehaviorSanitizer and warnings as errors, checks the
# formatting and runs every test.
set -euo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$PROJECT_ROOT/tools/lib/common.sh"

require_root
install_packages "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

build_tree "$PROJECT_ROOT/build" -DCMAKE_BUILD_TYPE=Debug -DVORNEL_SANITIZE=ON -DVORNEL_WERROR=ON \
    -DVORNEL_TESTS=ON -DVORNEL_BENCH=ON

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
