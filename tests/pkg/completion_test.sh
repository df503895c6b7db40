#!/usr/bin/env bash
# Drives the bash completion of led the way bash does on <Tab>: sets
# COMP_WORDS and COMP_CWORD, calls the function registered for led, and
# compares COMPREPLY with the words that must be offered.
# Usage: completion_test.sh COMPLETION_FILE
#    or: completion_test.sh --loader COMPLETIONS_DIR  (load it on demand
#        through bash-completion, as an interactive shell would)
set -uo pipefail

if [[ ${1-} == --loader ]]; then
    # bash-completion looks the file up by command name in its directories;
    # nothing is registered for led until the loader has found it.
    export BASH_COMPLETION_USER_DIR=${2%/completions}
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    complete -r led 2>/dev/null
    _completion_loader led
else
    # shellcheck disable=SC1090
    source "$1"
fi

failures=0
fail()
{
    echo "FAIL: $*"
    failures=$((failures + 1))
}

registration=$(complete -p led 2>/dev/null) || registration=''
func=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$registration")
if [[ -z $func ]]; then
    echo "FAIL: no completion function registered for led ('$registration')"
    exit 1
fi

# cword | command line, "_" standing for the empty word under the cursor | offered
cases=(
    # first word: the colours
    "1|led _|r g b"
    "1|led g|g"
    "1|led x|"
    "1|led R|"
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
)

for c in "${cases[@]}"; do
    IFS='|' read -r cword line want <<<"$c"
    read -r -a COMP_WORDS <<<"$line"
    for i in "${!COMP_WORDS[@]}"; do
        [[ ${COMP_WORDS[i]} == _ ]] && COMP_WORDS[i]=''
    done
    COMP_CWORD=$cword
    COMP_LINE=${COMP_WORDS[*]}
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=(stale)
    "$func" led "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    read -r -a offered <<<"$want"
    want=$(printf '%s\n' "${offered[@]}" | sort | xargs)
    [[ $got == "$want" ]] || fail "'$line' word $cword: offered '$got', want '$want'"
done

((failures == 0)) && echo "completion: all cases pass"
exit $((failures != 0))
