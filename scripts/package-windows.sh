#!/usr/bin/env bash
# One command, as root on Debian 12: builds kivuro.exe and kivuro-mcp.exe
# (scripts/build-windows.sh) and packs them for Windows users, under
# build-windows/:
#   kivuro-<version>-win64.zip        kivuro.exe, kivuro-mcp.exe, README.txt
#                                     (Japanese), MANUAL.txt (both manual pages
#                                     as text), LICENSE.txt (kivuro's, MIT) and
#                                     NOTICES.txt, in kivuro-<version>-win64/
#   kivuro-<version>-win64-setup.exe  an installer of the same files (NSIS)
# Everything comes from Debian packages; nothing is downloaded.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
host=x86_64-w64-mingw32

# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
install_missing windows-package

bash scripts/build-windows.sh

version=$(cat "$out/packaging/version")
# Windows' four-part version: 0.3.2 -> 0.3.2.0.
IFS=. read -r v1 v2 v3 v4 <<< "$version"
quad=${v1:-0}.${v2:-0}.${v3:-0}.${v4:-0}
name=kivuro-$version-win64

# The notices must cover everything that was linked into either program.
programs=(kivuro kivuro-mcp)
for p in "${programs[@]}"; do
  bash packaging/notices.sh check windows "$out/$p.map"
done

stage=$out/package/$name
rm -rf "$out/package"
mkdir -p "$stage"
crlf() { sed 's/\r*$/\r/'; }
for p in "${programs[@]}"; do
  $host-strip -o "$stage/$p.exe" "$out/$p.exe"
done
sed "s/@VERSION@/$version/g" packaging/windows/README.txt.in | crlf > "$stage/README.txt"
# The manual pages as plain UTF-8 text, one after the other: no
# overstriking, no escapes.
for p in "${programs[@]}"; do
  groff -k -Tutf8 -man -rLL=76n -P-cbou "$out/packaging/$p.1"
done | crlf > "$stage/MANUAL.txt"
bash packaging/notices.sh text windows crlf > "$stage/NOTICES.txt"
crlf < LICENSE > "$stage/LICENSE.txt"

# The same time on every file (the last commit's, else now), so that the
# zip of one commit is the same on every machine.
stamp=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
touch -d "@$stamp" "$stage"/* "$stage"

zip=$out/$name.zip
rm -f "$zip"
(cd "$out/package" && TZ=UTC zip -q -X -9 "$zip" "$name/" "$name"/kivuro.exe "$name"/kivuro-mcp.exe "$name"/README.txt "$name"/MANUAL.txt "$name"/LICENSE.txt "$name"/NOTICES.txt)

setup=$out/$name-setup.exe
rm -f "$setup"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DVERSION_QUAD="$quad" -DSTAGE="$stage" -DOUTFILE="$setup" \
  packaging/windows/kivuro.nsi

for f in "$zip" "$setup"; do
  echo "built $f ($(stat -c %s "$f") bytes)"
done
