# Sourced by the scripts that set up a machine: install_missing PACKAGE...
# installs those of the Debian packages that are not installed yet (as root;
# one apt-get update first), and does nothing when all are there.
install_missing() {
  local missing=() p
  for p in "$@"; do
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

# require_installed PACKAGE... fails, naming the missing ones and the script
# that installs them, when any is not installed; installs nothing. For steps
# that a CMake configure runs.
require_installed() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "missing Debian packages: ${missing[*]}; scripts/setup.sh installs them (as root)" >&2
  exit 1
}
