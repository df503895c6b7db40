# shellcheck shell=bash
# The one installer of Debian packages, for every script that needs some.
# It reads tests/packages.txt, whose "[name]" lines start sections.
#
#   source tests/lib/packages.sh
#   led_install_packages build gtest   # installs what those sections list and
#                                      # this machine lacks (apt-get, as root)
#   led_packages all                   # prints every package, one a line
#
# Nothing is installed when everything is there, so a user without root runs
# the scripts as well once the packages are in. All output goes to stderr.

led_package_list=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/packages.txt
led_apt_updated=false

# led_packages SECTION...|all: the packages of those sections, once each.
led_packages() {
  awk -v want=" $* " -v file="$led_package_list" '
    /^[[:space:]]*(#|$)/ { next }
    /^\[[a-z0-9-]+\][[:space:]]*$/ { sub(/[[:space:]]*$/, ""); section = substr($0, 2, length($0) - 2); known[section] = 1; next }
    section == "" { printf "%s:%d: package outside a section\n", file, NR > "/dev/stderr"; bad = 1; next }
    (want == " all " || index(want, " " section " ")) && !seen[$1]++ { print $1 }
    END {
      n = split(want, w, " ")
      for (i = 1; i <= n; i++)
        if (w[i] != "all" && !(w[i] in known)) { printf "%s has no section [%s]\n", file, w[i] > "/dev/stderr"; bad = 1 }
      exit bad
    }' "$led_package_list"
}

led_apt_update() {
  $led_apt_updated && return 0
  apt-get update -q -o DPkg::Lock::Timeout=900 >&2 && led_apt_updated=true
}

# led_add_architectures PACKAGE...: adds to dpkg the architecture of each
# PACKAGE:ARCH that it lacks, so that the next update lists its packages.
led_add_architectures() {
  local p arch
  for p in "$@"; do
    [[ $p == *:* ]] || continue
    arch=${p##*:}
    [[ $arch == "$(dpkg --print-architecture)" ]] && continue
    dpkg --print-foreign-architectures | grep -qx "$arch" && continue
    echo "packages: adding the $arch architecture to dpkg" >&2
    dpkg --add-architecture "$arch" || return 1
    led_apt_updated=false
  done
}

# led_install_packages SECTION...|all
led_install_packages() {
  local list p missing=()
  list=$(led_packages "$@") || return 1
  for p in $list; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ((EUID != 0)); then
    echo "packages: missing ${missing[*]} (tests/packages.txt: $*); install them, or run this once as root" >&2
    return 1
  fi
  led_add_architectures "${missing[@]}" || return 1
  echo "packages: installing ${missing[*]}" >&2
  led_apt_update &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=900 \
      "${missing[@]}" >&2
}
