#!/usr/bin/env bash
# Proves the DIAGNOSTICS section of the manual page against the real tool:
# every failure below is provoked through the simulated adapter, and the
# message led prints must be one the page lists, on the stream the page
# names, with a line end exactly when the page does not say "No line end".
# Every message the page lists must also come out of one of the cases.
# Usage: man_diagnostics_test.sh LED_BINARY LEDSIM_LIBRARY MANPAGE
set -uo pipefail
led=$1 sim=$2 page=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The page's list: "tag<TAB>1" for a message without line end, else "tag<TAB>0".
awk '
    /^\.Sh / { insec = ($0 == ".Sh DIAGNOSTICS") }
    !insec { next }
    /^\.(It|El)/ { if (tag != "") print tag "\t" noeol; tag = ""; noeol = 0 }
    /^\.It / { tag = substr($0, 5); gsub(/ Ar /, " ", tag) }
    tag != "" && /No line end\./ { noeol = 1 }
' "$page" | sort -u >"$work/listed"
cut -f1 "$work/listed" >"$work/listed-tags"

# Where the page says detachment messages go, and where the bus ones go.
stream_of()
{
    case $1 in
    led:*) echo err ;;
    *) echo out ;;
    esac
}

# environment for the simulated adapter | words | exit status the shell sees
cases=(
    # bus set-up and chip writes, in the foreground
    "|x|0"
    "LEDSIM_NODE_DASH=EACCES|g on|255"
    "LEDSIM_NODE_DASH=ENOENT LEDSIM_NODE_SLASH=ENOENT|g on|255"
    "LEDSIM_FUNCS=0x1|g on|255"
    "LEDSIM_FUNCS_ERRNO=EIO|r off|255"
    "LEDSIM_SLAVE_ERRNO=EBUSY|b on|255"
    "LEDSIM_FAIL_WRITE=3|g on|255"
    # detachment, before the first fork: the shell sees the failure
    "LEDSIM_FAIL=getrlimit|r breathe|255"
    "LEDSIM_FAIL=fork1|g blink_fast|255"
    # detachment, after the first fork: the shell has already seen 0
    "LEDSIM_FAIL=sigaction|b blink_slow|0"
    "LEDSIM_FAIL=fork2|r breathe|0"
    "LEDSIM_FAIL=chdir|g breathe|0"
)

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}

: >"$work/seen"
for c in "${cases[@]}"; do
    IFS='|' read -r settings words status <<<"$c"
    read -r -a argv <<<"$words"
    read -r -a envs <<<"$settings"
    rm -f "$work/out" "$work/err"
    (
        cd "$work" || exit
        for e in "${envs[@]}"; do export "${e?}"; done
        export LEDSIM_TIME_SCALE=0 LEDSIM_MAX_PAUSES=1 LD_PRELOAD="$sim"
        exec -a led "$led" "${argv[@]}" >"$work/out" 2>"$work/err"
    ) &
    pid=$!
    # A tool that does not end is a failure of its own, not a hang.
    for _ in $(seq 500); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        wait "$pid"
        fail "$settings led $words: still running after 10 s"
        continue
    fi
    wait "$pid"
    got=$?
    [[ $got == "$status" ]] || fail "$settings led $words: exit $got, want $status"
    # A detached process may still be on its way to its message.
    for _ in $(seq 50); do
        [[ -s $work/out || -s $work/err ]] && break
        sleep 0.1
    done
    for stream in out err; do
        [[ -s $work/$stream ]] || continue
        first=$(head -n1 "$work/$stream" | sed 's/ioctl err .*/ioctl err reason/')
        if [[ $(tail -c1 "$work/$stream" | od -An -c | tr -d ' ') == '\n' ]]; then
            noeol=0
        else
            noeol=1
        fi
        printf '%s\n' "$first" >>"$work/seen"
        if ! grep -qxF -- "$first" "$work/listed-tags"; then
            fail "$settings led $words: '$first' is not in DIAGNOSTICS"
            continue
        fi
        grep -qxF -- "$first"$'\t'"$noeol" "$work/listed" ||
            fail "$settings led $words: '$first' line end ($noeol) differs from the page"
        [[ $(stream_of "$first") == "$stream" ]] ||
            fail "$settings led $words: '$first' went to std$stream"
    done
    [[ -s $work/out || -s $work/err ]] || fail "$settings led $words: no message at all"
done

sort -u "$work/seen" -o "$work/seen"
while IFS= read -r tag; do
    fail "DIAGNOSTICS lists '$tag', which no case produced"
done < <(comm -23 "$work/listed-tags" "$work/seen")

((failures == 0)) && echo "man diagnostics: every message matches the page"
exit $((failures != 0))
