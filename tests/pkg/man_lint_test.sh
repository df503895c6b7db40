#!/usr/bin/env bash
# mandoc -Tlint must find nothing to say about a manual page, but for two
# notes that are not faults here:
# - "referenced manual not found", or an "outdated mandoc.db" that lacks
#   one: SEE ALSO names pages of other packages, which the machine running
#   the check need not have, nor have indexed;
# - "operating system explicitly specified": man-db's groff prints "BSD" in
#   the footer of a page whose .Os is empty, so the page names its system.
#
#   man_lint_test.sh MANDOC PAGE...
set -uo pipefail
mandoc=$1
shift
failed=0
for page in "$@"; do
    out=$("$mandoc" -Tlint "$page" 2>&1)
    left=$(printf '%s\n' "$out" | grep -v -e 'STYLE: referenced manual not found: Xr ' \
        -e 'outdated mandoc.db lacks .* entry' \
        -e 'STYLE: operating system explicitly specified: Os ' | grep -v '^$')
    if [[ -n $left ]]; then
        printf '%s\n' "$left"
        failed=1
    fi
done
exit $failed
