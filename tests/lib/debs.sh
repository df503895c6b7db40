# shellcheck shell=bash
# The Debian packages of this tree, built the way Debian builds them.
#
#   source tests/lib/debs.sh
#   led_build_debs OUT_DIR [DPKG_BUILDPACKAGE_OPTION...]
#   led_source_package OUT_DIR
#
# Each copies the tree's files (tracked, and new ones git does not ignore)
# to OUT_DIR/led, as a clean checkout holds them. led_build_debs runs
# dpkg-buildpackage -us -uc -b there, with the options given (say -a arm64
# -Pcross,nocheck): the .deb files land in OUT_DIR, the build's output in
# OUT_DIR/build.log. led_source_package makes the source package
# (dpkg-source -b): OUT_DIR/led_VERSION.dsc and its tarball. Nothing is
# written beside the tree.

# led_copy_tree OUT_DIR: the copy, in OUT_DIR/led.
led_copy_tree() {
  local out=$1 root f
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  rm -rf "$out/led"
  mkdir -p "$out/led"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard) |
    while IFS= read -r -d '' f; do
      [[ -e $root/$f ]] && printf '%s\0' "$f"
    done | (cd "$root" && tar --null -T - -cf -) | tar -C "$out/led" -xf -
}

led_build_debs() {
  local out=$1
  shift
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
  led_copy_tree "$out"
  if ! (cd "$out/led" && dpkg-buildpackage -us -uc -b "$@") >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "dpkg-buildpackage $* failed; the whole output is in $out/build.log" >&2
    return 1
  fi
}

led_source_package() {
  local out=$1
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  rm -f "$out"/*.dsc "$out"/*.tar.*
  led_copy_tree "$out"
  (cd "$out" && dpkg-source -b led) >"$out/source.log" 2>&1 || {
    cat "$out/source.log" >&2
    return 1
  }
}
