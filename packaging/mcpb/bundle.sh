#!/usr/bin/env bash
# Packs one kivuro-mcp into an MCP bundle (.mcpb: a zip that a desktop
# assistant installs in one step) with the mcpb tool pinned here
# (package-lock.json; scripts/setup.sh installs it):
#
#   bundle.sh linux|win32 PROGRAM OUT-DIR [QUERY-PROGRAM]
#
# writes OUT-DIR/kivuro-mcp-VERSION-PLATFORM-x64.mcpb and prints its path.
# PROGRAM is the server to carry (kivuro-mcp, or kivuro-mcp.exe for win32);
# QUERY-PROGRAM, a kivuro-mcp of the same source that runs here, tells the
# manifest its name, title, version and tools (PROGRAM itself by default).
# The bundle holds the stripped program, the manifest with its Japanese
# strings, the icons, the licence and the notices of what the program
# carries, and nothing else. Exits 77 when the mcpb tool is not installed.
# NODE names the Node.js to run (default: node on PATH).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
platform=${1:-} program=${2:-} out=${3:-}
query=${4:-$program}
case $platform in
  linux) exe=kivuro-mcp strip=strip notices=linux text=cat ;;
  win32) exe=kivuro-mcp.exe strip=x86_64-w64-mingw32-strip notices=windows text=crlf ;;
  *) echo "usage: bundle.sh linux|win32 PROGRAM OUT-DIR [QUERY-PROGRAM]" >&2; exit 2 ;;
esac
[ -n "$out" ] || { echo "usage: bundle.sh linux|win32 PROGRAM OUT-DIR [QUERY-PROGRAM]" >&2; exit 2; }
mcpb=$here/node_modules/.bin/mcpb
node=${NODE:-node}  # any Node.js from 18 on
if [ ! -x "$mcpb" ]; then
  echo "bundle.sh: the mcpb tool is not installed in $here: run scripts/setup.sh (it runs npm ci there)" >&2
  exit 77
fi

crlf() { sed 's/\r*$/\r/'; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/kivuro
mkdir -p "$stage/server" "$stage/icons" "$stage/mcpb-resources"
"$strip" -o "$stage/server/$exe" "$program"
chmod 755 "$stage/server/$exe"
cp "$root"/packaging/icons/kivuro-{light,dark}-512.png "$stage/icons/"
cp "$here/ja-JP.json" "$stage/mcpb-resources/"
$text < "$root/LICENSE" > "$stage/LICENSE.txt"
bash "$root/packaging/notices.sh" text "$notices" | $text > "$stage/NOTICES.txt"
"$node" "$here/manifest.mjs" "$platform" "$query" > "$stage/manifest.json"
find "$stage" -type f ! -path "$stage/server/*" -exec chmod 644 {} +

version=$("$node" -p 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).version' "$stage/manifest.json")
mkdir -p "$out"
bundle=$(cd "$out" && pwd)/kivuro-mcp-$version-$platform-x64.mcpb
# pack validates the manifest (and the icon it names) before it packs.
"$node" "$mcpb" pack "$stage" "$bundle" > "$work/pack.log" 2>&1 || { cat "$work/pack.log" >&2; exit 1; }
echo "$bundle"
