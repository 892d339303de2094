# shellcheck shell=bash
# What the end-to-end tests share. Sourced, not run, after tools/lib/homenet.sh:
#
#   e2e_work PREFIX   makes WORK, a fresh directory /tmp/PREFIX-XXXXXX, and sets the traps
#                     that take the home network and WORK down when the test ends, also on
#                     failure or Ctrl-C
#   pass WHAT / fail WHAT
#                     one PASS or FAIL line; fail counts in FAILURES
#   check WHAT CMD... one PASS or FAIL line for whether CMD succeeds

FAILURES=0
WORK=""

# shellcheck disable=SC2317 # run by the trap
e2e_cleanup() {
    trap - EXIT INT TERM
    homenet_down || true
    rm -rf "$WORK"
}

e2e_work() {
    WORK=$(mktemp -d "/tmp/$1-XXXXXX")
    trap e2e_cleanup EXIT
    trap 'exit 130' INT TERM
}

pass() { echo "PASS: $*"; }
fail() {
    echo "FAIL: $*"
    FAILURES=$((FAILURES + 1))
}
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
