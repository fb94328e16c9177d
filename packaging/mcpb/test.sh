#!/usr/bin/env bash
# Tests of kivuro-mcp's MCP bundles, with the tools pinned here and the MCP
# clients of tests/mcp:
#
#   test.sh bundle linux|win32 PROGRAM KIVURO SAMPLE-SERVICE [QUERY-PROGRAM]
#       packs PROGRAM (bundle.sh), then checks the bundle as `installed`
#       does and a registry entry of that bundle alone
#   test.sh installed linux|win32 BUNDLE KIVURO SAMPLE-SERVICE
#       installs BUNDLE as a desktop assistant would and drives it
#       (tests/mcp/bundle.test.mjs; for win32 under the Wine that
#       KIVURO_MCP_WRAPPER names)
#   test.sh registry SERVER-JSON BUNDLE...
#       checks a registry entry of several bundles (server-json.test.mjs)
#
# Exits 77 (skipped) when the tools or the clients are not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
clients=$root/tests/mcp
node=$clients/node_modules/.bin/node
if [ ! -x "$here/node_modules/.bin/mcpb" ] || [ ! -x "$node" ] ||
  [ ! -d "$clients/node_modules/@modelcontextprotocol/client" ]; then
  echo "the mcpb tool (in $here) or the MCP clients (in $clients) are not installed: run scripts/setup.sh" >&2
  exit 77
fi

installed() { # PLATFORM BUNDLE KIVURO SAMPLE-SERVICE
  local f
  for f in "$2" "$3" "$4"; do
    [ -f "$f" ] || { echo "test.sh: no file $f" >&2; return 1; }
  done
  # The test runs in the clients' folder: the files by their full paths.
  local bundle kivuro sample
  bundle=$(realpath "$2") kivuro=$(realpath "$3") sample=$(realpath "$4")
  (cd "$clients" && KIVURO_MCP=$bundle KIVURO_MCPB_PLATFORM=$1 KIVURO_MCPB_TOOLS=$here/node_modules \
    KIVURO=$kivuro KIVURO_SAMPLE_SERVICE=$sample "$node" --test --test-reporter=tap bundle.test.mjs)
}

registry() { # SERVER-JSON BUNDLE...
  local json=$1
  shift
  SERVER_JSON=$json BUNDLES=$(IFS=:; echo "$*") "$node" --test --test-reporter=tap "$here/server-json.test.mjs"
}

case ${1:-} in
bundle)
  platform=${2:?} program=${3:?} kivuro=${4:?} sample=${5:?} query=${6:-$3}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  bundle=$(NODE=$node bash "$here/bundle.sh" "$platform" "$program" "$work" "$query")
  status=0
  installed "$platform" "$bundle" "$kivuro" "$sample" || status=$?
  "$node" "$here/server-json.mjs" 'https://github.com/kivuro/kivuro/releases/download/v{version}' "$bundle" \
    > "$work/server.json"
  registry "$work/server.json" "$bundle" || status=$?
  exit $status
  ;;
installed)
  [ $# -eq 5 ] || { echo "usage: test.sh installed linux|win32 BUNDLE KIVURO SAMPLE-SERVICE" >&2; exit 2; }
  installed "$2" "$3" "$4" "$5"
  ;;
registry)
  shift
  [ $# -ge 2 ] || { echo "usage: test.sh registry SERVER-JSON BUNDLE..." >&2; exit 2; }
  registry "$@"
  ;;
*)
  echo "usage: test.sh bundle|installed|registry ... (see the head of test.sh)" >&2
  exit 2
  ;;
esac
