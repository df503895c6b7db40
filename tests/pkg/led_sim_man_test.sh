#!/usr/bin/env bash
# Proves led-sim(1) against the program: the page's OPTIONS are exactly the
# options `led-sim --help` lists, and each one is an option the program
# takes; the page's EXIT STATUS lists exactly the statuses `--help` lists,
# and each of them comes out of a case below, and no case gives another.
# Usage: led_sim_man_test.sh LED_SIM_BINARY MANPAGE
set -uo pipefail
led_sim=$1 page=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As root, a sealed run is a user of its own, which must reach TMPDIR.
chmod 755 "$work"
export TMPDIR=$work

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The lines of a section of the page, ".Sh NAME" up to the next ".Sh".
section() { awk -v want=".Sh $1" '/^\.Sh / { in_sec = ($0 == want); next } in_sec' "$page"; }

help=$("$led_sim" --help) || fail "--help exits $?"

# --- options: "--speed", "-h" ... one a line, sorted
help_options=$(grep -oE '^  (-[a-z], )?--[a-z]+' <<<"$help" | tr -d ' ' | tr ',' '\n' | sort)
page_options=$(section OPTIONS | sed -n 's/^\.It //p' | grep -oE 'Fl -?[a-z]+' |
    sed 's/^Fl /-/' | sort)
[[ -n $page_options && $help_options == "$page_options" ]] ||
    fail "options: --help has '$(xargs <<<"$help_options")', the page '$(xargs <<<"$page_options")'"
for opt in $page_options; do
    err=$("$led_sim" "$opt" 2>&1 >/dev/null)
    [[ $err != *"unknown option"* ]] || fail "the page's $opt is not an option of led-sim"
done

# --- exit statuses: "0", "128+N", "other" ... one a line, sorted
help_statuses=$(sed -n '/^Exit status:/,$p' <<<"$help" | grep -oE '^  [^ ]+' | tr -d ' ' | sort)
page_statuses=$(section 'EXIT STATUS' | sed -n 's/^\.It //p' | sort)
[[ -n $page_statuses && $help_statuses == "$page_statuses" ]] ||
    fail "statuses: --help has '$(xargs <<<"$help_statuses")', the page '$(xargs <<<"$page_statuses")'"

# What the page calls a status the program gave.
listed_as()
{
    local status=$1 sig=$2
    if grep -qx "$status" <<<"$page_statuses"; then
        echo "$status"
    elif [[ -n $sig ]] && ((status == 128 + sig)); then
        echo "128+N"
    else
        echo other
    fi
}

# The entry of a status in --help and in the page, as one line each.
help_entry() { awk -v s="$1" '$1 == s && /^  [^ ]/ { on = 1; print; next } /^  [^ ]/ { on = 0 } on' <<<"$help" | xargs; }
page_entry() { section 'EXIT STATUS' | awk -v s=".It $1" '$0 == s { on = 1; next } /^\.It / { on = 0 } on' | xargs; }

# environment | led-sim's words | signal sent once the run is under way, or
# "closed" for a reader that goes away after the first line | what the
# status's entry must name in --help and on the page, for every way to it
cases=(
    "|g on||"
    "|x on||"
    "TMPDIR=/nonexistent|g on||"
    "|--speed=0 g on||"
    "|--led=/nonexistent/led g on||"
    "|-- sh -c 'sleep 60'|TERM|"
    "LEDSIM_NODE_DASH=EACCES|g on||"
    "|-- sh -c 'exit 3'||"
    "|--speed=20 r breathe|INT|Ctrl-C"
    "|--speed=20 r breathe|TERM|SIGTERM"
    "|--speed=20 r breathe|HUP|SIGHUP"
    "|--speed=20 r breathe|closed|SIGPIPE"
)
: >"$work/seen"
argv=() # set by eval below
for c in "${cases[@]}"; do
    IFS='|' read -r settings words sig names <<<"$c"
    eval "argv=($words)"
    (
        for e in $settings; do export "${e?}"; done
        if [[ $sig == closed ]]; then
            "$led_sim" --duration 20 "${argv[@]}" 2>/dev/null | head -n 1 >/dev/null
            exit "${PIPESTATUS[0]}"
        fi
        exec "$led_sim" --duration 20 "${argv[@]}" >/dev/null 2>&1
    ) &
    pid=$!
    [[ $sig == closed ]] && sig=
    signal_number=
    if [[ -n $sig ]]; then
        # Once the command runs: led-sim's private directory holds its trace.
        for _ in $(seq 200); do
            compgen -G "$work/led-sim.*/trace" >/dev/null && break
            sleep 0.05
        done
        sleep 0.2
        kill -s "$sig" "$pid"
        signal_number=$(kill -l "$sig")
    fi
    wait "$pid"
    status=$?
    listed=$(listed_as "$status" "$signal_number")
    echo "$listed" >>"$work/seen"
    grep -qx -- "$listed" <<<"$page_statuses" ||
        fail "led-sim $words ($settings): status $status is not in EXIT STATUS"
    if [[ -n $names ]]; then
        [[ $(help_entry "$listed") == *"$names"* ]] ||
            fail "led-sim $words, ended by $names with status $listed: --help's $listed does not name it"
        [[ $(page_entry "$listed") == *"$names"* ]] ||
            fail "led-sim $words, ended by $names with status $listed: the page's $listed does not name it"
    fi
done
sort -u "$work/seen" -o "$work/seen"
while IFS= read -r status; do
    fail "EXIT STATUS lists '$status', which no case produced"
done < <(comm -23 <(echo "$page_statuses") "$work/seen")

((failures == 0)) && echo "led-sim manual: options and exit statuses match the program"
exit $((failures != 0))
