#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (tree build-fuzz) and runs every target, or the ones
# named, for a number of seconds each, several at a time. Each target works on a copy of its
# checked-in corpus, so the repository is left as it was; per target the output folder holds
# the log, the grown corpus and any crash, leak, timeout or out-of-memory input. At the end a
# table shows executions, final coverage and findings per target.
#
#   tools/fuzz-campaign.sh [-t SECONDS] [-j PARALLEL] [-o FOLDER] [-k] [-n] [TARGET...]
#
#   -t  seconds per target (default 600)
#   -j  targets run at the same time (default: the number of CPUs)
#   -o  output folder (default /tmp/vornel-fuzz-<date>-<time>)
#   -k  keep going after a finding (libFuzzer's fork mode with -ignore_crashes etc.); without
#       it a target stops at its first finding
#   -n  do not build; use the binaries already in build-fuzz
#
# TARGET is a name such as dns_message (fuzz/fuzz_dns_message.cpp). Needs root: each fuzzer runs
# in a network namespace of its own. Exit status: 0 when every target ran for its time without a
# finding, 1 otherwise.
set -uo pipefail
PROJECT_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TREE="$PROJECT_ROOT/build-fuzz"

seconds=600
parallel=$(nproc)
out="/tmp/vornel-fuzz-$(date +%Y%m%d-%H%M%S)"
keep_going=0
build=1
while getopts "t:j:o:kn" option; do
    case $option in
        t) seconds=$OPTARG ;;
        j) parallel=$OPTARG ;;
        o) out=$OPTARG ;;
        k) keep_going=1 ;;
        n) build=0 ;;
        *) sed -n '2,19p' "${BASH_SOURCE[0]}" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if ! [[ $seconds =~ ^[1-9][0-9]*$ && $parallel =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz-campaign: -t and -j take positive whole numbers" >&2
    exit 2
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$PROJECT_ROOT"/fuzz/fuzz_*.cpp; do
        name=$(basename "$source" .cpp)
        targets+=("${name#fuzz_}")
    done
fi
for name in "${targets[@]}"; do
    if [ ! -f "$PROJECT_ROOT/fuzz/fuzz_$name.cpp" ]; then
        echo "fuzz-campaign: no target $name (fuzz/fuzz_$name.cpp)" >&2
        exit 2
    fi
done

if [ $build -eq 1 ]; then
    echo "Building the fuzz targets in $TREE"
    cmake -S "$PROJECT_ROOT" -B "$TREE" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVORNEL_FUZZ=ON -DVORNEL_WERROR=ON -DVORNEL_TESTS=OFF \
        -DVORNEL_BENCH=OFF >/dev/null || exit 1
    build_targets=()
    for name in "${targets[@]}"; do
        build_targets+=(--target "fuzz_$name")
    done
    cmake --build "$TREE" -j"$(nproc)" "${build_targets[@]}" >"$TREE/fuzz-build.log" 2>&1 || {
        tail -n 40 "$TREE/fuzz-build.log" >&2
        echo "fuzz-campaign: build failed (log: $TREE/fuzz-build.log)" >&2
        exit 1
    }
fi

mkdir -p "$out" || exit 1
out=$(cd "$out" && pwd)
# The targets' scratch files go below one folder of this run, removed at the end even when a
# target died before its own clean-up.
scratch=$(mktemp -d /dev/shm/vornel-fuzz-campaign-XXXXXX) || exit 1
# Each running campaign leaves the PID of its time limit (which passes a signal on to the
# fuzzer, so that it writes its final figures) in $out/NAME/pid while it runs. An interrupt
# stops them all, starts no further target and still prints the table of what ran.
interrupted=0
stop_all() {
    local file
    for file in "$out"/*/pid; do
        [ -f "$file" ] && kill -INT "$(cat "$file")" 2>/dev/null
    done
}
trap 'interrupted=1; stop_all' INT TERM
trap 'stop_all; rm -rf "$scratch"' EXIT

# run_target NAME: one campaign, its output in $out/NAME; the exit status of libFuzzer is kept
# in $out/NAME/status.
run_target() {
    local name=$1 dir="$out/$1" binary="$TREE/fuzz/fuzz_$1"
    local seeds="$PROJECT_ROOT/fuzz/corpus/$name"
    mkdir -p "$dir/corpus" "$dir/artifacts" "$scratch/$name"
    if [ -d "$seeds" ]; then
        cp -r "$seeds/." "$dir/corpus/"
    fi
    local options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
                   -artifact_prefix="$dir/artifacts/")
    if [ -f "$PROJECT_ROOT/fuzz/$name.dict" ]; then
        options+=(-dict="$PROJECT_ROOT/fuzz/$name.dict")
    fi
    if [ $keep_going -eq 1 ]; then
        options+=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
    fi
    # libFuzzer ends itself at -max_total_time; the outer limit only catches a hang of its own
    # wrap-up. The fuzzer runs in a network namespace of its own (only a loopback, down), so
    # that no input can make a target reach the network.
    (cd "$dir" && exec env VORNEL_FUZZ_SCRATCH="$scratch/$name" \
        timeout --signal=INT --kill-after=30 $((seconds + 120)) \
        unshare --net "$binary" "${options[@]}" "$dir/corpus") >"$dir/log" 2>&1 &
    local pid=$! started=$SECONDS
    echo "$pid" >"$dir/pid"
    wait "$pid"
    echo $? >"$dir/status"
    echo $((SECONDS - started)) >"$dir/seconds"
    rm -f "$dir/pid"
}

echo "Running ${#targets[@]} target(s) for ${seconds} s each, $parallel at a time; output in $out"
for name in "${targets[@]}"; do
    while [ $interrupted -eq 0 ] && [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
        wait -n
    done
    [ $interrupted -eq 0 ] || break
    if [ ! -x "$TREE/fuzz/fuzz_$name" ]; then
        echo "fuzz-campaign: $TREE/fuzz/fuzz_$name is missing" >&2
        mkdir -p "$out/$name" && echo 127 >"$out/$name/status"
        continue
    fi
    run_target "$name" &
done
# A trapped signal ends a wait early; wait again until every campaign has ended.
while [ -n "$(jobs -rp)" ]; do
    wait
done

# The figures of one log: executions from the final statistics (or "Done N runs", or in fork
# mode the last "#N" status line), the last coverage and feature counts.
figure() {
    local log=$1 key=$2
    case $key in
        execs)
            local n
            n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -n1 | grep -o '[0-9]*$')
            [ -n "$n" ] || n=$(grep -o '^Done [0-9]* runs' "$log" | tail -n1 | grep -o '[0-9]*')
            [ -n "$n" ] || n=$(grep -o '^#[0-9]*' "$log" | tail -n1 | tr -d '#')
            echo "${n:-?}" ;;
        *)
            local n
            n=$(grep -o " $key: [0-9]*" "$log" | tail -n1 | grep -o '[0-9]*$')
            echo "${n:-?}" ;;
    esac
}

failed=0
printf '\n%-18s %12s %9s %7s %7s %7s %9s  %s\n' target executions exec/s cov ft corpus findings result
for name in "${targets[@]}"; do
    dir="$out/$name"
    status=$(cat "$dir/status" 2>/dev/null || echo '?')
    if [ ! -f "$dir/log" ]; then
        printf '%-18s %12s %9s %7s %7s %7s %9s  %s\n' "$name" - - - - - - "not run ($status)"
        failed=1
        continue
    fi
    execs=$(figure "$dir/log" execs)
    rate='?'
    elapsed=$(cat "$dir/seconds" 2>/dev/null || echo "$seconds")
    if [[ $execs =~ ^[0-9]+$ ]]; then
        rate=$((execs / (elapsed > 0 ? elapsed : 1)))
    fi
    findings=$(find "$dir/artifacts" -type f | wc -l)
    corpus=$(find "$dir/corpus" -type f | wc -l)
    result=ok
    if [ "$findings" -gt 0 ]; then
        result="FINDINGS (exit $status; see $dir/log)"
        failed=1
    elif [ "$status" = 72 ]; then
        result="interrupted"  # libFuzzer's exit status after SIGINT
        failed=1
    elif [ "$status" != 0 ]; then
        result="FAILED (exit $status; see $dir/log)"
        failed=1
    fi
    printf '%-18s %12s %9s %7s %7s %7s %9s  %s\n' "$name" "$execs" "$rate" \
        "$(figure "$dir/log" cov)" "$(figure "$dir/log" ft)" "$corpus" "$findings" "$result"
done
echo
echo "Findings are in $out/<target>/artifacts/; once fixed, copy each into fuzz/corpus/<target>/."
exit $failed
