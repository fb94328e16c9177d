#!/usr/bin/env bash
# What starting kivuro-mcp costs, measured with hyperfine: `--version`, and
# a whole stdio session of one request (the process starts, answers and ends
# at the end of its input) for initialize, server/discover and, where the
# server has them, resources/read of a view. Given a second kivuro-mcp (one
# built from another revision), both are measured side by side, so that a
# change's cost at start-up shows as the difference.
#
#   bench/startup.sh [BUILD_DIR] [OTHER_KIVURO_MCP]
#
# BUILD_DIR defaults to build/; no service is asked (no tool is called).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
other=${2:-}
command -v hyperfine > /dev/null || { echo "bench/startup.sh: no hyperfine (scripts/packages.txt, bench)" >&2; exit 1; }
mcp=$build/kivuro-mcp
[ -x "$mcp" ] || { echo "bench/startup.sh: no $mcp: build it first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
meta='"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}'
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"0"}}}' > "$work/initialize"
printf '%s\n' "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"server/discover\",\"params\":{$meta}}" > "$work/discover"
printf '%s\n' "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"resources/read\",\"params\":{\"uri\":\"ui://kivuro/departure-board\",$meta}}" > "$work/read"

programs=("$mcp")
[ -n "$other" ] && programs+=("$other")
for p in "${programs[@]}"; do
  printf '%s: %s bytes\n' "$p" "$(stat -c %s "$p")"
done

# --version with -N (no shell between hyperfine and the program); the stdio
# sessions need the shell's redirection, whose own start hyperfine measures
# and takes off.
for what in --version initialize discover read; do
  cmds=()
  for p in "${programs[@]}"; do
    if [ "$what" = --version ]; then cmds+=("$p --version"); else cmds+=("$p < $work/$what"); fi
  done
  echo "== $what"
  if [ "$what" = --version ]; then
    hyperfine --warmup 20 --min-runs 300 --style basic -N "${cmds[@]}"
  else
    hyperfine --warmup 20 --min-runs 300 --style basic "${cmds[@]}"
  fi
done
