#!/usr/bin/env bash
# Installs a build tree into an empty prefix and checks what lands there:
# exactly the tool, its manual page, the completions, the udev rule, the
# group, the module list, the boot units with their words and helper, the
# doc files and examples, and led-sim with its manual page, completions,
# doc files and the simulated adapter in a directory of its own (never a
# test), with the right modes; an installed led that runs, and an
# installed led-sim that runs it.
# Usage: install_layout_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -uo pipefail
cmake=$1 build=$2 src=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# As root, led-sim's sealed run is a user of its own, which must reach the
# installed files and the run's directory in TMPDIR.
chmod 755 "$prefix"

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
    "etc/default/led|644|packaging/defaults"
    "lib/modules-load.d/led.conf|644|packaging/modules-load.conf"
    "lib/sysusers.d/led.conf|644|packaging/sysusers.conf"
    "lib/systemd/system/led-boot.service|644|"
    "lib/systemd/system/led-ready.service|644|"
    "lib/udev/rules.d/60-led-i2c.rules|644|packaging/60-led-i2c.rules"
    "libexec/led/led-unit|755|"
    "share/bash-completion/completions/led|644|completion/led"
    "share/doc/led/README.md|644|"
    "share/doc/led/copyright|644|debian/copyright"
    "share/doc/led/examples/boot-leds.sh|755|packaging/examples/boot-leds.sh"
    "share/doc/led/examples/led-boot-early.conf|644|packaging/examples/led-boot-early.conf"
    "share/fish/vendor_completions.d/led.fish|644|completion/led.fish"
    "share/man/man1/led.1|644|doc/led.1"
    "share/zsh/vendor-completions/_led|644|completion/_led"
    "bin/led-sim|755|"
    "libexec/led-sim/led-sim-supervise|755|"
    "libexec/led-sim/libledsim.so|644|"
    "share/bash-completion/completions/led-sim|644|completion/led-sim"
    "share/doc/led-sim/copyright|644|debian/copyright"
    "share/fish/vendor_completions.d/led-sim.fish|644|completion/led-sim.fish"
    "share/man/man1/led-sim.1|644|doc/led-sim.1"
    "share/zsh/vendor-completions/_led-sim|644|completion/_led-sim"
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

# The installed completions register for their commands.
for c in "led|_led" "led-sim|_led_sim"; do
    IFS='|' read -r command func <<<"$c"
    [[ $(bash -c 'source "$1" && complete -p "$2"' _ \
        "$prefix/share/bash-completion/completions/$command" "$command") == "complete -F $func $command" ]] ||
        fail "installed completion does not register for $command"
done

# The units name the helper and the file of their words under the prefix
# the build was configured for, and hold the sandbox.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for unit in led-boot.service led-ready.service; do
    text=$(cat "$prefix/lib/systemd/system/$unit")
    for want in "EnvironmentFile=-$configured/etc/default/led" "$configured/libexec/led/led-unit \$LED_" \
        "DynamicUser=yes" "SupplementaryGroups=i2c" "DeviceAllow=/dev/i2c-0 rw"; do
        [[ $text == *"$want"* ]] || fail "$unit does not hold '$want'"
    done
    [[ ! $text =~ @[A-Z_]+@ ]] || fail "$unit holds an unreplaced ${BASH_REMATCH[0]}"
done

# The installed README links to no file of the source tree.
links=$(grep -oE '\]\((doc|packaging|debian)/[^)]*\)' "$prefix/share/doc/led/README.md")
[[ -z $links ]] || fail "the installed README links to files it does not have: $(xargs <<<"$links")"

((failures == 0)) && echo "install layout: as expected under $prefix"
exit $((failures != 0))
