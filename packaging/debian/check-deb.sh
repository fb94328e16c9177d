#!/usr/bin/env bash
# check-deb.sh BUILD-DIR VERSION: makes the .deb of a build configured with
# -DKIVURO_SYSTEM_CURL=ON in a scratch directory, checks that it holds each
# program that the build made with its manual page, and runs lintian on it.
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
# Each program of the build, with its manual page.
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for prog in kivuro kivuro-mcp; do
  [ -x "$build/$prog" ] || continue
  for f in ./usr/bin/$prog ./usr/share/man/ja/man1/$prog.1.gz ./usr/share/man/man1/$prog.1.gz; do
    grep -qxF "$f" <<< "$contents" || { echo "$(basename "$deb") lacks $f" >&2; exit 1; }
  done
done
echo "lintian $(basename "$deb"):"
lintian --fail-on error,warning --display-info --no-tag-display-limit "$deb"
