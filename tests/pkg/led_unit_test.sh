#!/usr/bin/env bash
# Runs the boot units' helper as the units do, with the built led first on
# PATH and the simulated adapter under it: words led knows pass through
# with led's own status and message, words it does not know fail loudly
# instead of led's usage text and status 0.
# Usage: led_unit_test.sh LED_UNIT LED_BINARY LEDSIM_LIBRARY
set -uo pipefail
helper=$1 led=$2 sim=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$led" "$work/bin/led"

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# simulator settings | words | status | standard output | standard error
cases=(
    "|g on|0||"
    "|g off|0||"
    "LEDSIM_FAIL_WRITE=1|g off|255|Write i2c failed|"
    "LEDSIM_NODE_DASH=EACCES|r on|255|can't open '/dev/i2c-0'|"
    "|g of|2|Usage:*|led-unit: led does not know the words 'g of'*"
    "|x breathe|2|Usage:*|led-unit: led does not know the words 'x breathe'*"
    "||2|Usage:*|led-unit: led does not know the words ''*"
)
for c in "${cases[@]}"; do
    IFS='|' read -r settings words status out err <<<"$c"
    read -r -a argv <<<"$words"
    # shellcheck disable=SC2086 # the settings are words of env
    env -i PATH="$work/bin:/usr/bin:/bin" LD_PRELOAD="$sim" LEDSIM_STATE="$work/chip" $settings \
        "$helper" "${argv[@]}" >"$work/out" 2>"$work/err"
    got=$?
    got_out=$(cat "$work/out") got_err=$(cat "$work/err")
    # shellcheck disable=SC2053 # the expected streams are patterns
    [[ $got == "$status" && $got_out == $out && $got_err == $err ]] ||
        fail "led-unit $words ($settings): status $got, out '$got_out', err '$got_err'; want $status, '$out', '$err'"
done

((failures == 0)) && echo "led-unit: all cases pass"
exit $((failures != 0))
