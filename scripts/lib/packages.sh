# Sourced by the scripts that set up a machine. The packages themselves are
# listed by purpose in scripts/packages.txt.

# packages_for PURPOSE... prints the packages of those purposes, one a line,
# each once; fails, naming it, on a purpose the file does not have.
packages_for() {
  local list
  list="$(dirname "${BASH_SOURCE[0]}")/../packages.txt"
  awk -v want=" $* " '
    /^[[:space:]]*(#|$)/ { next }
    {
      purpose = $1; sub(/:$/, "", purpose)
      if (index(want, " " purpose " ") == 0) next
      found[purpose] = 1
      for (i = 2; i <= NF; i++) if (!seen[$i]++) print $i
    }
    END {
      n = split(want, w, " ")
      for (i = 1; i <= n; i++) if (!(w[i] in found)) { print "no purpose " w[i] " in " FILENAME > "/dev/stderr"; bad = 1 }
      exit bad
    }' "$list"
}

# install_missing PURPOSE... installs those of the purposes' packages that
# are not installed yet (as root; one apt-get update first), and does
# nothing when all are there.
install_missing() {
  local missing=() p wanted
  wanted=$(packages_for "$@") || exit 1
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# require_installed PURPOSE... fails, naming the missing packages and the
# script that installs them, when any of the purposes' packages is not
# installed; installs nothing. For steps that a CMake configure runs.
require_installed() {
  local missing=() p wanted
  wanted=$(packages_for "$@") || exit 1
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "missing Debian packages: ${missing[*]}; scripts/setup.sh installs them (as root)" >&2
  exit 1
}
