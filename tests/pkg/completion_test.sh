#!/usr/bin/env bash
# Drives the completions of led and led-sim the way each shell does on
# <Tab>, and compares what they offer with the words that must be offered.
# bash: sets COMP_WORDS and COMP_CWORD and calls the function registered
# for the command; zsh: an interactive zsh on a pseudo-terminal (zpty)
# completes the line, its compadd calls recorded; fish: complete -C.
# Usage: completion_test.sh COMPLETION_DIR  (the source tree's completion/,
#        laid out where each shell looks, in a directory of its own)
#    or: completion_test.sh --installed SHARE_DIR BIN_DIR  (an installed
#        tree: SHARE_DIR/bash-completion/completions, loaded on demand by
#        bash-completion, SHARE_DIR/zsh/vendor-completions and
#        SHARE_DIR/fish/vendor_completions.d; BIN_DIR holds the commands)
# A shell that is not installed is skipped, and says so.
set -uo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ ${1-} == --installed ]]; then
    share=$2 bin=$3
else
    share=$work/share bin=$work/bin
    mkdir -p "$share"/{bash-completion/completions,zsh/vendor-completions,fish/vendor_completions.d} "$bin"
    cp "$1"/led "$1"/led-sim "$share/bash-completion/completions/"
    cp "$1"/_led "$1"/_led-sim "$share/zsh/vendor-completions/"
    cp "$1"/*.fish "$share/fish/vendor_completions.d/"
    for c in led led-sim; do printf '#!/bin/sh\n' >"$bin/$c" && chmod +x "$bin/$c"; done
fi

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# cword | command line, "_" standing for the empty word under the cursor | offered
# (an option's "=" aside) | shells the case is not for. Cases with words
# after the cursor are bash's alone.
cases=(
    # led, first word: the colours
    "1|led _|r g b"
    "1|led g|g"
    "1|led x|"
    # fish offers a word of another case when none of this case matches
    "1|led R||fish"
    "1|led _ on|r g b"
    # second word: the states
    "2|led r _|on off blink_slow blink_fast breathe"
    "2|led g o|on off"
    "2|led g of|off"
    "2|led b b|blink_slow blink_fast breathe"
    "2|led b blink_|blink_slow blink_fast"
    "2|led b blink_f|blink_fast"
    "2|led b br|breathe"
    "2|led b x|"
    # nothing after the state
    "3|led r on _|"
    "3|led r on b|"
    "3|led r on o|"
    "4|led r on off _|"
    # led-sim: the options, then the same two words, options and their
    # values aside
    "1|led-sim --v|--version"
    "1|led-sim --uns|--unsealed"
    "1|led-sim --sp|--speed"
    "1|led-sim --du|--duration"
    "1|led-sim _|r g b"
    "2|led-sim --unsealed _|r g b"
    "2|led-sim g b|blink_slow blink_fast breathe"
    "3|led-sim --speed 2 _|r g b"
    "4|led-sim --speed 2 r _|on off blink_slow blink_fast breathe"
    "3|led-sim r on _||zsh"
    "5|led-sim --duration 3 r on _||zsh"
    # zsh offers the options where no word is left: they may stand after the words
    "3|led-sim r on _|--duration --help --led --lib --speed --svg --trace --unsealed --version -h|bash fish"
)

# The words offered, one a line, as each shell completes LINE (words, the
# last one under the cursor) of command COMMAND.
offered_bash()
{
    local command=$1 cword=$2 i func
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$cword
    COMP_LINE=${COMP_WORDS[*]}
    COMP_POINT=${#COMP_LINE}
    func=$(complete -p "$command" 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    [[ -n $func ]] || { echo "<no function registered for $command>"; return; }
    COMPREPLY=(stale)
    "$func" "$command" "${COMP_WORDS[cword]}" "${COMP_WORDS[cword - 1]}"
    for i in "${COMPREPLY[@]}"; do echo "$i"; done
}
# shellcheck disable=SC2016 # zsh expands it
zsh_capture='
zmodload zsh/zpty || exit 2
zpty z zsh -f -i
zpty -w z "PROMPT=; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "zstyle \":completion:*\" insert-tab false"
zpty -w z "compadd() { local -a hits; builtin compadd -O hits \"\$@\"; print -rl -- \$hits >>$3; builtin compadd \"\$@\" }"
zpty -w z "comppostfuncs=(done_); done_() { print -r -- \"<<end>>\" >>$3 }"
zpty -w z "bindkey \"^I\" complete-word"
zpty -w -n z "$2"$'"'"'\t'"'"'
integer i=0
while (( i++ < 600 )); do
    [[ -f $3 && $(<$3) == *"<<end>>"* ]] && break
    sleep 0.05
done
zpty -d z'
# shellcheck disable=SC2317 # called as offered_$shell
offered_zsh()
{
    rm -f "$work/zsh.out"
    zsh -f -c "$zsh_capture" zsh "$share/zsh/vendor-completions" "$1" "$work/zsh.out"
    if grep -qs '<<end>>' "$work/zsh.out"; then
        grep -v '<<end>>' "$work/zsh.out"
    else
        echo "<zsh did not complete>"
    fi
}
# shellcheck disable=SC2317,SC2016 # called as offered_$shell; fish expands $argv
offered_fish()
{
    # A fresh fish that finds the commands on PATH and their completions
    # where it looks for a system's vendor completions.
    env -i PATH="$bin:/usr/bin:/bin" HOME="$work" XDG_CONFIG_HOME="$work/config" \
        XDG_DATA_HOME="$work/data" XDG_DATA_DIRS="$share" fish -c 'complete -C"$argv[1]"' "$1" | cut -f1
}

# bash-completion looks the files up by command name in its directories;
# nothing is registered until the loader has found them.
if [[ -f /usr/share/bash-completion/bash_completion ]]; then
    export BASH_COMPLETION_USER_DIR=$share/bash-completion
    # shellcheck disable=SC1091 # the system's file, not this tree's
    source /usr/share/bash-completion/bash_completion
    for c in led led-sim; do
        complete -r "$c" 2>/dev/null
        _completion_loader "$c"
    done
else
    echo "completion: no bash-completion, the files are sourced"
    # shellcheck disable=SC1090,SC1091 # the installed copies, found only at run time
    source "$share/bash-completion/completions/led" && source "$share/bash-completion/completions/led-sim"
fi
shells=(bash)
for s in zsh fish; do
    if command -v "$s" >/dev/null; then shells+=("$s"); else echo "completion: no $s, its cases are skipped"; fi
done

for c in "${cases[@]}"; do
    IFS='|' read -r cword line want not_for <<<"$c"
    read -r -a words <<<"$line"
    for i in "${!words[@]}"; do
        [[ ${words[i]} == _ ]] && words[i]=''
    done
    read -r -a offered <<<"$want"
    want=$(printf '%s\n' "${offered[@]}" | sort -u | xargs)
    for s in "${shells[@]}"; do
        [[ " $not_for " != *" $s "* ]] || continue
        if [[ $s == bash ]]; then
            got=$(offered_bash "${words[0]}" "$cword" "${words[@]}")
        else
            ((cword == ${#words[@]} - 1)) || continue
            text="${words[*]}"
            got=$("offered_$s" "$text")
        fi
        got=$(printf '%s\n' "$got" | sed 's/=$//' | grep -v '^$' | sort -u | xargs)
        [[ $got == "$want" ]] || fail "$s: '$line' word $cword: offered '$got', want '$want'"
    done
done

((failures == 0)) && echo "completion: all cases pass (${shells[*]})"
exit $((failures != 0))
