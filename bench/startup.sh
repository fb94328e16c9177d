#!/usr/bin/env bash
# What starting kivuro-mcp costs: `--version`, and a whole stdio session of
# one request (the process starts, answers and ends at the end of its input)
# for initialize, server/discover and resources/read of a view (-32601 from
# a server without views). Given a second kivuro-mcp, one built from another
# revision, both are measured alike, so that a change's cost at start-up
# shows as the difference.
#
#   bench/startup.sh [BUILD_DIR] [OTHER_KIVURO_MCP]
#
# BUILD_DIR defaults to build/. No service is asked: no tool is called.
# Times are hyperfine's (median and fastest of 300 runs, and the CPU time);
# on a shared machine the CPU time and the page faults (the median of 30
# runs under /usr/bin/time) are the steadier figures. Prints a Markdown
# table.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
other=${2:-}
for tool in hyperfine jq /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "bench/startup.sh: no $tool (scripts/packages.txt, bench)" >&2; exit 1; }
done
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

# median_of FILE: the median of the numbers in FILE, one a line.
median_of() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| kivuro-mcp | size | session | median | fastest | user + system | minor faults | peak RSS |"
echo "|---|---:|---|---:|---:|---:|---:|---:|"
for p in "${programs[@]}"; do
  size=$(stat -c %s "$p")
  for what in --version initialize discover read; do
    if [ "$what" = --version ]; then
      # -N: no shell between hyperfine and the program.
      hyperfine -N --warmup 20 --runs 300 --style none --export-json "$work/h.json" "$p --version" > /dev/null 2>&1
      run=("$p" --version) input=/dev/null
    else
      # The redirection needs the shell, whose own start hyperfine takes off.
      hyperfine --warmup 20 --runs 300 --style none --export-json "$work/h.json" "$p < $work/$what" > /dev/null 2>&1
      run=("$p") input=$work/$what
    fi
    : > "$work/faults"
    : > "$work/rss"
    for _ in $(seq 30); do
      /usr/bin/time -f '%R %M' -o "$work/t" "${run[@]}" < "$input" > /dev/null
      read -r faults rss < "$work/t"
      echo "$faults" >> "$work/faults"
      echo "$rss" >> "$work/rss"
    done
    jq -r --arg p "$p" --arg size "$size" --arg what "$what" --arg faults "$(median_of "$work/faults")" \
      --arg rss "$(median_of "$work/rss")" '.results[0] |
      "| \($p) | \($size) | \($what) | \(.median * 1000 | . * 10 | round / 10) ms | \(.min * 1000 | . * 10 | round / 10) ms | \((.user + .system) * 1000 | . * 10 | round / 10) ms | \($faults) | \($rss) KiB |"' "$work/h.json"
  done
done
