#!/usr/bin/env bash
# Installs a build tree into an empty prefix and checks what lands there:
# exactly the tool, its manual page, the completion, the udev rule, the doc
# files, the example units and script, and led-sim with its manual page, doc files
# and the simulated adapter in a directory of its own (never a test), with
# the right modes; an installed led that runs, and an installed led-sim
# that runs it.
# Usage: install_layout_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -uo pipefail
cmake=$1 build=$2 src=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >/dev/null || {
    echo "FAIL: cmake --install failed"
    exit 1
}

# path under the prefix | mode | file in the source tree it must equal
expected=(
    "bin/led|755|"
    "lib/udev/rules.d/60-led-i2c.rules|644|packaging/60-led-i2c.rules"
    "share/bash-completion/completions/led|644|completion/led"
    "share/doc/led/README.md|644|README.md"
    "share/doc/led/changelog|644|packaging/changelog"
    "share/doc/led/copyright|644|packaging/copyright"
    "share/doc/led/examples/boot-leds.sh|755|packaging/examples/boot-leds.sh"
    "share/doc/led/examples/i2c-dev.conf|644|packaging/examples/i2c-dev.conf"
    "share/doc/led/examples/led-boot-early.conf|644|packaging/examples/led-boot-early.conf"
    "share/doc/led/examples/led-boot.service|644|packaging/examples/led-boot.service"
    "share/doc/led/examples/led-ready.service|644|packaging/examples/led-ready.service"
    "share/man/man1/led.1|644|doc/led.1"
    "bin/led-sim|755|"
    "libexec/led-sim/libledsim.so|644|"
    "share/doc/led-sim/changelog|644|packaging/changelog"
    "share/doc/led-sim/copyright|644|packaging/copyright"
    "share/man/man1/led-sim.1|644|doc/led-sim.1"
)

want_list=$(for e in "${expected[@]}"; do echo "${e%%|*}"; done | sort)
got_list=$(cd "$prefix" && find . -type f -printf '%P\n' | sort)
[[ $got_list == "$want_list" ]] ||
    fail "installed files differ: $(diff <(echo "$want_list") <(echo "$got_list") | grep '^[<>]' | xargs)"

for e in "${expected[@]}"; do
    IFS='|' read -r path mode source <<<"$e"
    [[ -f $prefix/$path ]] || continue
    got_mode=$(stat -c %a "$prefix/$path")
    [[ $got_mode == "$mode" ]] || fail "$path: mode $got_mode, want $mode"
    if [[ -n $source ]]; then
        cmp -s "$src/$source" "$prefix/$path" || fail "$path differs from $source"
    fi
done

# The installed tool runs and answers no words with the usage text, the same
# as the built one (whose text the command-line suite checks).
installed=$(exec -a led "$prefix/bin/led" 2>&1; echo "status $?")
built=$(exec -a led "$build/led" 2>&1; echo "status $?")
[[ $installed == Usage:* && $installed == "$built" ]] ||
    fail "installed led printed '$installed', the built one '$built'"

# The installed led-sim runs the installed led on the installed simulator,
# with no build tree: the steady green of `g on`, as one plain line.
sim_out=$(cd / && TMPDIR=$prefix "$prefix/bin/led-sim" g on 2>&1; echo "status $?")
[[ $sim_out == "0.000 #00e300"*" 0,8,0"$'\n'"status 0" ]] ||
    fail "installed led-sim printed '$sim_out'"
rm -rf "$prefix"/led-sim.*

# The installed completion registers for led.
[[ $(bash -c 'source "$1" && complete -p led' _ \
    "$prefix/share/bash-completion/completions/led") == "complete -F _led led" ]] ||
    fail "installed completion does not register for led"

((failures == 0)) && echo "install layout: as expected under $prefix"
exit $((failures != 0))
