#!/usr/bin/env bash
# The MCP server under load: tool calls per second and the 99th-percentile
# latency of `kivuro-mcp --http` with 50 clients at once against the sample
# service, beside the same questions asked by 50 concurrent `kivuro`
# processes; and the server's peak resident memory after 1,000 and after
# 10,000 calls, which must not grow with the number of calls.
#
#   bench/mcp.sh            full run (prints a Markdown table)
#   bench/mcp.sh --smoke    a few hundred calls: a check that all of it works
#
# Everything runs on 127.0.0.1; the load is bounded by the counts below.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

clients=50
case "${1:-}" in
  "") measured=2000 processes=1000 total=10000 ;;
  --smoke) measured=200 processes=100 total=1200 ;;
  *) echo "usage: bench/mcp.sh [--smoke]" >&2; exit 2 ;;
esac
warm=1000
say() { printf '== %s\n' "$*" >&2; }

node=$root/tests/mcp/node_modules/.bin/node
[ -x "$node" ] || node=$(command -v node) || { echo "bench/mcp.sh: no node (scripts/setup.sh installs it)" >&2; exit 1; }

say "building build-release/ (Release): kivuro, kivuro-mcp, kivuro-sample-service"
{
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKIVURO_TESTS=OFF
  cmake --build build-release -j "$(nproc 2>/dev/null || echo 2)" --target kivuro kivuro-mcp kivuro-sample-service
} > /tmp/kivuro-bench-mcp-build.log 2>&1 || { tail -40 /tmp/kivuro-bench-mcp-build.log >&2; exit 1; }
bin=$root/build-release

T=$(mktemp -d /tmp/kivuro-bench-mcp.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_line() { # FILE REGEX: the first capture of REGEX in FILE, within 10 s
  for _ in $(seq 100); do
    got=$(sed -n -E "s#$2#\\1#p" "$1" | head -1)
    [ -n "$got" ] && { echo "$got"; return 0; }
    sleep 0.1
  done
  echo "no line like $2 in $1: $(cat "$1")" >&2
  return 1
}

"$bin/kivuro-sample-service" 0 > "$T/sample.out" &
pids+=($!)
export KIVURO_API_BASE_URL=http://127.0.0.1:$(wait_line "$T/sample.out" '^listening on 127\.0\.0\.1:([0-9]+)$')

"$bin/kivuro-mcp" --http 127.0.0.1:0 2> "$T/mcp.err" &
server=$!
pids+=($server)
url=$(wait_line "$T/mcp.err" '^待ち受けています: (http://127\.0\.0\.1:[0-9]+/mcp)$')

load() { "$node" "$root/bench/mcp_load.mjs" "$@"; }
field() { sed -n -E "s/.*\"$1\":([^,}]*).*/\\1/p" <<< "$2"; }
kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$server/status"; }
check_ok() { # what json
  if [ "$(field failures "$2")" != 0 ]; then
    echo "bench/mcp.sh: $1 had failures: $2" >&2
    exit 1
  fi
}

say "warming up: $warm tool calls"
r=$(load mcp "$url" "$clients" "$warm")
check_ok warm-up "$r"
hwm_warm=$(kib VmHWM)
rss_warm=$(kib VmRSS)

say "kivuro-mcp --http: $measured tool calls, $clients clients"
mcp=$(load mcp "$url" "$clients" "$measured")
check_ok kivuro-mcp "$mcp"

say "kivuro: $processes processes, $clients at once"
cli=$(load cli "$bin/kivuro" "$clients" "$processes")
check_ok kivuro "$cli"

# The rest in steps of $warm calls, with the peak RSS after each step.
done_calls=$((warm + measured))
series="$done_calls:$(kib VmHWM)"
hwm_half=
[ "$done_calls" -lt $((total / 2)) ] || hwm_half=$(kib VmHWM)
say "kivuro-mcp: $((total - done_calls)) more tool calls, to $total"
while [ "$done_calls" -lt "$total" ]; do
  step=$((total - done_calls < warm ? total - done_calls : warm))
  r=$(load mcp "$url" "$clients" "$step")
  check_ok "the rest" "$r"
  done_calls=$((done_calls + step))
  series="$series $done_calls:$(kib VmHWM)"
  [ -n "$hwm_half" ] || [ "$done_calls" -lt $((total / 2)) ] || hwm_half=$(kib VmHWM)
done
hwm_total=$(kib VmHWM)
rss_total=$(kib VmRSS)

cat <<EOF

| $clients clients against the sample service | calls | calls/s | p50 ms | p99 ms |
|---|---:|---:|---:|---:|
| kivuro-mcp --http, tool calls | $(field calls "$mcp") | $(field perSecond "$mcp") | $(field p50Ms "$mcp") | $(field p99Ms "$mcp") |
| kivuro, one process per question | $(field calls "$cli") | $(field perSecond "$cli") | $(field p50Ms "$cli") | $(field p99Ms "$cli") |

| kivuro-mcp memory | after $warm calls | after $total calls |
|---|---:|---:|
| peak RSS (VmHWM) | $((hwm_warm / 1024)) MiB ($hwm_warm KiB) | $((hwm_total / 1024)) MiB ($hwm_total KiB) |
| RSS now (VmRSS) | $((rss_warm / 1024)) MiB ($rss_warm KiB) | $((rss_total / 1024)) MiB ($rss_total KiB) |

Peak RSS after each step (calls:KiB): $series
EOF

# The first few thousand calls fill the allocator's per-thread arenas; over
# the second half, growth beyond a twentieth (and 1 MiB of noise) is memory
# kept per call.
limit=$((hwm_half + hwm_half / 20 + 1024))
if [ "$hwm_total" -gt "$limit" ]; then
  echo "bench/mcp.sh: peak RSS grew from $hwm_half KiB to $hwm_total KiB over the last $((total / 2)) calls" >&2
  exit 1
fi
