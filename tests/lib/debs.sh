# shellcheck shell=bash
# The Debian packages of this tree, built the way Debian builds them.
#
#   source tests/lib/debs.sh
#   led_build_debs OUT_DIR [DPKG_BUILDPACKAGE_OPTION...]
#
# Copies the tree's files (tracked, and new ones git does not ignore) to
# OUT_DIR/led and runs dpkg-buildpackage -us -uc -b there, with the options
# given (say -a arm64 -Pcross,nocheck); the .deb files land in OUT_DIR, the
# build's output in OUT_DIR/build.log. Nothing is written beside the tree.
led_build_debs() {
  local out=$1 root src f
  shift
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  src=$out/led
  rm -rf "$src" "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
  mkdir -p "$src"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard) |
    while IFS= read -r -d '' f; do
      [[ -e $root/$f ]] && printf '%s\0' "$f"
    done | (cd "$root" && tar --null -T - -cf -) | tar -C "$src" -xf -
  if ! (cd "$src" && dpkg-buildpackage -us -uc -b "$@") >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "dpkg-buildpackage $* failed; the whole output is in $out/build.log" >&2
    return 1
  fi
}
