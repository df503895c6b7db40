#!/bin/sh
# The LEDs at boot on a board whose start-up is a script (run from rc.local
# or an init script, say) rather than systemd units, which the package's
# led-boot.service and led-ready.service are for: green breathes while the
# system starts and turns steady once it is up. i2c-dev must be loaded
# first (the package's modules-load.d entry, or modprobe i2c-dev).
#
# Watch it without a board, ten times as fast:
#
#   led-sim --speed 10 -- /usr/share/doc/led/examples/boot-leds.sh
#
# The effect runs in the background until it is killed, and a later led
# command does not stop it. The script marks the effect it starts with a
# variable in its environment and stops that process alone, never another
# effect that runs on the machine.
mark="BOOT_LEDS=$$"

BOOT_LEDS=$$ led g breathe

# The board's own start-up goes here: its services, its application. A few
# seconds stand in for it.
sleep 5

for proc in /proc/[0-9]*; do
    { read -r name 2>/dev/null <"$proc/comm" && [ "$name" = led ]; } || continue
    tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qx "$mark" || continue
    kill "${proc#/proc/}"
    # Until it has ended, the last group of levels it writes may still be
    # under way.
    while grep -qs '^State:[[:space:]]*[^Z]' "$proc/status"; do
        sleep 0.1
    done
done
led g on
