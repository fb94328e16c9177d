#!/usr/bin/env bash
# Tests of kivuro-mcp's MCP bundles, with the tools pinned here and the MCP
# clients of tests/mcp:
#
#   test.sh bundle linux|win32 PROGRAM KIVURO SAMPLE-SERVICE [QUERY-PROGRAM]
#       packs PROGRAM (bundle.sh), installs the bundle as a desktop assistant
#       would and drives it (tests/mcp/bundle.test.mjs; for win32 under the
#       Wine that KIVURO_MCP_WRAPPER names), then checks a registry entry of
#       that bundle alone
#   test.sh registry SERVER-JSON BUNDLE...
#       checks a registry entry of several bundles (server-json.test.mjs)
#
# Exits 77 (skipped) when the tools or the clients are not installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
clients=$root/tests/mcp
node=$clients/node_modules/.bin/node
if [ ! -x "$here/node_modules/.bin/mcpb" ] || [ ! -x "$node" ] || [ ! -d "$clients/node_modules/@modelcontextprotocol/client" ]; then
  echo "the mcpb tool (in $here) or the MCP clients (in $clients) are not installed: run scripts/setup.sh" >&2
  exit 77
fi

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
  (cd "$clients" && KIVURO_MCP=$bundle KIVURO_MCPB_PLATFORM=$platform KIVURO_MCPB_TOOLS=$here/node_modules \
    KIVURO=$(realpath "$kivuro") KIVURO_SAMPLE_SERVICE=$(realpath "$sample") \
    "$node" --test --test-reporter=tap bundle.test.mjs) || status=$?
  "$node" "$here/server-json.mjs" 'https://github.com/kivuro/kivuro/releases/download/v{version}' "$bundle" \
    > "$work/server.json"
  registry "$work/server.json" "$bundle" || status=$?
  exit $status
  ;;
registry)
  shift
  [ $# -ge 2 ] || { echo "usage: test.sh registry SERVER-JSON BUNDLE..." >&2; exit 2; }
  registry "$@"
  ;;
*)
  echo "usage: test.sh bundle linux|win32 PROGRAM KIVURO SAMPLE-SERVICE [QUERY-PROGRAM] | test.sh registry SERVER-JSON BUNDLE..." >&2
  exit 2
  ;;
esac
