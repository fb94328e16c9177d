#!/usr/bin/env bash
# check-deb.sh BUILD-DIR VERSION: makes the .deb of a build configured with
# -DKIVURO_SYSTEM_CURL=ON in a scratch directory and runs lintian on it.
# Fails on any lintian error or warning; the informational tags are shown.
set -euo pipefail
build=$1 version=$2
here=$(cd "$(dirname "$0")" && pwd)

newest=$(sed -n '1s/^kivuro (\([^)]*\)).*/\1/p' "$here/changelog")
if [ "$newest" != "$version" ]; then
  echo "packaging/debian/changelog: the newest entry is for $newest, the project is at $version" >&2
  exit 1
fi
if ! command -v lintian > /dev/null; then
  echo "lintian is not installed (apt-get install lintian)" >&2
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(find "$work" -maxdepth 1 -name '*.deb' | head -1)
[ -n "$deb" ] || { echo "cpack made no .deb" >&2; exit 1; }
echo "lintian $(basename "$deb"):"
lintian --fail-on error,warning --display-info --no-tag-display-limit "$deb"
