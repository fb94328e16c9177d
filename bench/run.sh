#!/usr/bin/env bash
# Measures kivuro against the tools a person would otherwise use, over HTTPS
# to a local nginx that serves fixed bodies, and prints one table.
#
#   bench/run.sh           full run (bodies of 1, 10 and 100 MB)
#   bench/run.sh --smoke   1 MB body only, few runs: a check that all of it works
#   bench/run.sh --serve   only sets up the server and waits (for profiling by
#                          hand); prints the environment to use; Ctrl-C stops it
#
# With KIVURO_BASELINE=/path/to/an/older/kivuro, the same run also measures
# that binary for start-up and the boards, and prints a before/after table.
#
# All traffic goes to 127.0.0.1. The certificates, bodies and nginx live in a
# temporary directory that is removed, with nginx stopped, on every exit.
set -euo pipefail

mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  --serve) mode=serve ;;
  *) echo "usage: bench/run.sh [--smoke|--serve]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$SECONDS
say() { printf '== %s\n' "$*" >&2; }

# ---------------------------------------------------------------- packages
# Only what is missing is installed (scripts/packages.txt lists it).
# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
install_missing build bench
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# ------------------------------------------------------------------- build
jobs=$(nproc 2>/dev/null || echo 2)
say "building build-release/ and bench/build/ (Release)"
{
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKIVURO_TESTS=OFF
  cmake --build build-release -j "$jobs" --target kivuro
  cmake -S bench -B bench/build -DCMAKE_BUILD_TYPE=Release
  cmake --build bench/build -j "$jobs" --target decode_bench gen_bodies
} >/tmp/kivuro-bench-build.log 2>&1 || { tail -40 /tmp/kivuro-bench-build.log >&2; exit 1; }
KIVURO=$root/build-release/kivuro

# ------------------------------------------------------- temp dir and trap
T=$(mktemp -d /tmp/kivuro-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# nginx's workers run as an unprivileged user and must read the bodies.
chmod 755 "$T"
mkdir -p "$T/www" "$T/tmp" "$T/out"

# ------------------------------------------------------------ certificates
say "making a throwaway CA and a certificate for 127.0.0.1"
(
  cd "$T"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj "/CN=kivuro bench CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
  printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem
) >"$T/openssl.log" 2>&1 || { cat "$T/openssl.log" >&2; exit 1; }
CA=$T/ca.pem

# ------------------------------------------------------------------ bodies
if [ "$mode" = smoke ]; then sizes=(1); else sizes=(1 10 100); fi
say "generating bodies (${sizes[*]} MB departures)"
"$root/bench/build/gen_bodies" "$T/www" "${sizes[@]}"
ln -sfn "departures-${sizes[0]}MB.json" "$T/www/departures.json"

# ------------------------------------------------------------------- nginx
# The exact query strings kivuro sends select the body; anything else is a
# 404, so a request that differs from what is measured shows up as a failure.
q_shibuya='limit=10&q=%E6%B8%8B%E8%B0%B7'
q_tokyo='limit=10&q=%E6%9D%B1%E4%BA%AC'
q_plan='from=odpt.Station%3AJR-East.Yamanote.Shibuya&numItineraries=3&to=odpt.Station%3AJR-East.Yamanote.Tokyo&type=departure'
q_departures='limit=20'

write_conf() {
  cat >"$T/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $T/nginx.pid;
error_log $T/error.log warn;
events { worker_connections 256; }
http {
  default_type application/json;
  log_format kv '\$connection \$connection_requests \$ssl_session_reused \$status \$body_bytes_sent "\$request"';
  access_log $T/access.log kv;
  client_body_temp_path $T/tmp/body;
  proxy_temp_path $T/tmp/proxy;
  fastcgi_temp_path $T/tmp/fastcgi;
  uwsgi_temp_path $T/tmp/uwsgi;
  scgi_temp_path $T/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  keepalive_requests 10000;
  gzip off;
  map_hash_bucket_size 256;
  map \$args \$suggest_body {
    "$q_shibuya" /suggest-shibuya.json;
    "$q_tokyo" /suggest-tokyo.json;
    default /no-such-body;
  }
  map \$args \$plan_body {
    "$q_plan" /plan.json;
    default /no-such-body;
  }
  map \$args \$departures_body {
    "$q_departures" /departures.json;
    default /no-such-body;
  }
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $T/server.pem;
    ssl_certificate_key $T/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $T/www;
    location = /api/v1/locations/suggest { try_files \$suggest_body =404; }
    location = /api/v1/plan { try_files \$plan_body =404; }
    location = /api/v1/stations/X:1/departures { try_files \$departures_body =404; }
    location / { return 404; }
  }
}
EOF
}

port=
for _ in $(seq 20); do
  p=$((20000 + RANDOM % 40000))
  ss -Htln "sport = :$p" 2>/dev/null | grep -q . && continue
  write_conf "$p"
  : >"$T/error.log"
  "$NGINX" -p "$T" -c "$T/nginx.conf" -e "$T/error.log" 2>>"$T/nginx.stderr" &
  nginx_pid=$!
  for _ in $(seq 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$CA" "https://127.0.0.1:$p/" || true)
    if [ "$code" = 404 ]; then port=$p; break; fi
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill -TERM "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
  # Only a port taken in the meantime is worth another try.
  grep -q 'Address already in use' "$T/error.log" || break
done
[ -n "$port" ] || { echo "nginx did not start:" >&2; cat "$T/nginx.stderr" "$T/error.log" >&2; exit 1; }
base=https://127.0.0.1:$port
: >"$T/access.log"  # the readiness probes are not part of any measure
say "nginx (pid $nginx_pid) serves $base"

export KIVURO_API_BASE_URL=$base
export SSL_CERT_FILE=$CA
unset SSL_CERT_DIR http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy || true
export NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

u_shibuya="$base/api/v1/locations/suggest?$q_shibuya"
u_tokyo="$base/api/v1/locations/suggest?$q_tokyo"
u_plan="$base/api/v1/plan?$q_plan"
u_departures="$base/api/v1/stations/X:1/departures?$q_departures"

if [ "$mode" = serve ]; then
  echo "export KIVURO_API_BASE_URL=$base SSL_CERT_FILE=$CA"
  echo "# boards: $T/www/departures-{1,10,100}MB.json; the one served is the symlink $T/www/departures.json"
  echo "# nginx access log: $T/access.log"
  wait "$nginx_pid"
  exit 0
fi

# ------------------------------------------------------------ sanity checks
say "checking that each command gets its bodies"
"$KIVURO" suggest 渋谷 >"$T/out/suggest.txt"
"$KIVURO" plan 渋谷 東京 >"$T/out/plan.txt"
grep -q '渋谷' "$T/out/suggest.txt" || { echo "suggest printed no 渋谷" >&2; exit 1; }
grep -q '^#3 ' "$T/out/plan.txt" || { echo "plan printed no third journey" >&2; cat "$T/out/plan.txt" >&2; exit 1; }
if awk '$4 != 200' "$T/access.log" | grep -q .; then
  echo "nginx answered a request with other than 200:" >&2
  cat "$T/access.log" >&2
  exit 1
fi

# Board lines as kivuro prints them, made by jq from the file on disk.
JQ_BOARD='
def pad2: tostring | if length < 2 then "0" + . else . end;
def hhmm: (. / 86400 | floor) as $d | (. - $d * 86400) as $r
  | "\($r / 3600 | floor | pad2):\($r % 3600 / 60 | floor | pad2)"
    + (if $d > 0 then "(+\($d)d)" elif $d < 0 then "(\($d)d)" else "" end);
{"rail": "電車", "train": "電車", "subway": "地下鉄", "metro": "地下鉄", "bus": "バス",
 "tram": "路面電車", "streetcar": "路面電車", "ferry": "フェリー", "boat": "フェリー",
 "monorail": "モノレール", "cablecar": "ケーブルカー", "funicular": "ケーブルカー",
 "gondola": "ロープウェイ", "walk": "徒歩"} as $modes
| .departures[]
| "\(.departureSecs | hhmm)\t\($modes[.mode] // .mode)\t\(.routeName)"
  + (if (.headsign // "") != "" then " -> " + .headsign else "" end)'
printf '%s\n' "$JQ_BOARD" >"$T/board.jq"

ln -sfn departures-1MB.json "$T/www/departures.json"
"$KIVURO" departures X:1 >"$T/out/kivuro-1MB.txt"
jq -r -f "$T/board.jq" "$T/www/departures-1MB.json" >"$T/out/jq-1MB.txt"
if ! cmp -s "$T/out/kivuro-1MB.txt" "$T/out/jq-1MB.txt"; then
  echo "kivuro and jq print different boards for the 1 MB body:" >&2
  diff "$T/out/kivuro-1MB.txt" "$T/out/jq-1MB.txt" | head -10 >&2
  exit 1
fi
"$KIVURO" departures X:1 --json >"$T/out/kivuro-1MB.json"
if ! cmp -s <(jq -S . "$T/out/kivuro-1MB.json") <(jq -S . "$T/www/departures-1MB.json"); then
  echo "kivuro --json and the 1 MB body differ as JSON values:" >&2
  diff <(jq -S . "$T/out/kivuro-1MB.json") <(jq -S . "$T/www/departures-1MB.json") | head -10 >&2
  exit 1
fi
board_lines=$(wc -l <"$T/out/kivuro-1MB.txt")
say "1 MB board: $board_lines lines, byte-identical from kivuro and jq"

# ---------------------------------------------------------------- measuring
# hyperfine with its JSON export; the medians are read back from it. Its own
# report goes to a log so that only the table is printed at the end.
hf() {
  local name=$1
  shift
  hyperfine --style basic --export-json "$T/$name.json" "$@" >>"$T/hyperfine.log" 2>&1 ||
    { tail -30 "$T/hyperfine.log" >&2; exit 1; }
}
median() { jq -r ".results[$2].median" "$T/$1.json"; }
cpu() { jq -r ".results[$2] | .user + .system" "$T/$1.json"; }  # mean user+system seconds
peak_kb() {  # peak RSS in KiB of one run of the command
  /usr/bin/time -v -o "$T/time.txt" "$@" >/dev/null
  awk -F': ' '/Maximum resident set size/ {print $2}' "$T/time.txt"
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

if [ "$mode" = smoke ]; then
  w_small=(--warmup 2 --runs 10); w_net=(--warmup 1 --runs 5)
  bench_args=(--benchmark_min_time=0.1)
else
  w_small=(--warmup 20 --min-runs 200); w_net=(--warmup 5 --min-runs 50)
  bench_args=(--benchmark_min_time=1 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
fi

BASE=${KIVURO_BASELINE:-}
say "1/5 start-up"
hf startup -N "${w_small[@]}" "$KIVURO version" "/bin/true" ${BASE:+"$BASE version"}

say "2/5 one request"
hf one -N "${w_net[@]}" "$KIVURO suggest 渋谷" "curl -s --cacert $CA $u_shibuya"

say "3/5 three requests"
# Through the shell (hyperfine subtracts its start-up) so that three curl
# processes in a row can be one command.
hf three "${w_net[@]}" \
  "$KIVURO plan 渋谷 東京" \
  "curl -s --cacert $CA '$u_shibuya' '$u_tokyo' '$u_plan'" \
  "curl -s --cacert $CA '$u_shibuya'; curl -s --cacert $CA '$u_tokyo'; curl -s --cacert $CA '$u_plan'"
: >"$T/access.log"
"$KIVURO" plan 渋谷 東京 >/dev/null
plan_requests=$(wc -l <"$T/access.log")
plan_conns=$(awk '{print $1}' "$T/access.log" | sort -u | wc -l)
plan_handshakes=$(awk '$2 == 1' "$T/access.log" | wc -l)
plan_resumed=$(awk '$2 == 1 && $3 == "r"' "$T/access.log" | wc -l)

say "4/5 large answers"
declare -A k_med j_med f_med kj_med k_rss j_rss kj_rss b_rss bj_rss bytes
for mb in "${sizes[@]}"; do
  f=$T/www/departures-${mb}MB.json
  bytes[$mb]=$(stat -c %s "$f")
  ln -sfn "departures-${mb}MB.json" "$T/www/departures.json"
  if [ "$mode" = smoke ]; then
    runs=(--warmup 1 --runs 5)
  else
    case $mb in
      1) runs=(--warmup 3 --min-runs 20) ;;
      10) runs=(--warmup 2 --min-runs 10) ;;
      *) runs=(--warmup 1 --runs 5) ;;
    esac
  fi
  # The transfer floor: curl moving the same bytes over the same TLS into
  # /dev/null, which is what any client pays before doing anything with them.
  hf "large$mb" -N "${runs[@]}" "$KIVURO departures X:1" "jq -r -f $T/board.jq $f" \
    "curl -s -o /dev/null --cacert $CA $u_departures" "$KIVURO departures X:1 --json" \
    ${BASE:+"$BASE departures X:1" "$BASE departures X:1 --json"}
  k_med[$mb]=$(median "large$mb" 0)
  j_med[$mb]=$(median "large$mb" 1)
  f_med[$mb]=$(median "large$mb" 2)
  kj_med[$mb]=$(median "large$mb" 3)
  k_rss[$mb]=$(peak_kb "$KIVURO" departures X:1)
  j_rss[$mb]=$(peak_kb jq -r -f "$T/board.jq" "$f")
  kj_rss[$mb]=$(peak_kb "$KIVURO" departures X:1 --json)
  if [ -n "$BASE" ]; then
    b_rss[$mb]=$(peak_kb "$BASE" departures X:1)
    bj_rss[$mb]=$(peak_kb "$BASE" departures X:1 --json)
  fi
done

say "5/5 decoding"
decode_body=$T/www/departures-${sizes[-1]}MB.json
[ "$mode" = full ] && decode_body=$T/www/departures-10MB.json
decode_mb=$(calc '%.0f' "$(stat -c %s "$decode_body") / 1e6")
"$root/bench/build/decode_bench" "$decode_body" "${bench_args[@]}" \
  --benchmark_out="$T/decode.json" --benchmark_out_format=json >>"$T/decode.log" 2>&1 ||
  { cat "$T/decode.log" >&2; exit 1; }
# The median where repetitions were made, the single run otherwise.
bps() {
  jq -r --arg n "$1" '[.benchmarks[] | select(.run_name == $n and
      ((.aggregate_name // "") == "median" or .run_type == "iteration"))] | last | .bytes_per_second' "$T/decode.json"
}
dec_k=$(bps BM_KivuroFromJSON)
dec_b=$(bps BM_BoostJsonParseDOM)

# -------------------------------------------------------------------- table
ms() { calc '%.2f' "($1) * 1000"; }
# "wall ms (cpu ms)" of one hyperfine command
cell() { echo "$(ms "$(median "$1" "$2")") ms (cpu $(calc '%.1f' "$(cpu "$1" "$2") * 1000"))"; }
yes_no() { if awk "BEGIN { exit !($1) }"; then echo met; else echo MISSED; fi; }

s_k=$(median startup 0); s_t=$(median startup 1)
o_k=$(median one 0); o_c=$(median one 1)
t_k=$(median three 0); t_c1=$(median three 1); t_c3=$(median three 2)
big=${sizes[-1]}

{
  echo "| # | measure | kivuro | reference | result | target | |"
  echo "|---|---|---|---|---|---|---|"
  echo "| 1 | start-up: \`kivuro version\` vs \`/bin/true\` | $(cell startup 0) | $(cell startup 1) | +$(ms "$s_k - $s_t") ms ($(calc '%.2f' "$s_k / $s_t")×) | ≤ 1.5× | $(yes_no "$s_k / $s_t <= 1.5") |"
  echo "| 2 | one request: \`kivuro suggest 渋谷\` vs \`curl\` | $(cell one 0) | $(cell one 1) | $(calc '%.2f' "$o_k / $o_c")× | ≤ 0.7× | $(yes_no "$o_k / $o_c <= 0.7") |"
  echo "| 3a | three requests: \`kivuro plan 渋谷 東京\` vs one \`curl\` with 3 URLs | $(cell three 0) | $(cell three 1) | $(calc '%.2f' "$t_k / $t_c1")× | ≤ 0.6× | $(yes_no "$t_k / $t_c1 <= 0.6") |"
  echo "| 3b | three requests: \`kivuro plan 渋谷 東京\` vs 3 \`curl\` in a row | $(cell three 0) | $(cell three 2) | $(calc '%.2f' "$t_k / $t_c3")× | ≤ 0.5× | $(yes_no "$t_k / $t_c3 <= 0.5") |"
  echo "| 3c | connections / TLS handshakes (resumed) for $plan_requests requests of one plan | $plan_conns / $plan_handshakes ($plan_resumed) | | | 1 / 1 | $(yes_no "$plan_conns == 1 && $plan_handshakes == 1") |"
  for mb in "${sizes[@]}"; do
    b=${bytes[$mb]}
    speed=$(calc '%.2f' "${j_med[$mb]} / ${k_med[$mb]}")
    echo "| 4 | ${mb} MB board: \`kivuro departures X:1\` vs \`jq -r\` (time) | $(cell "large$mb" 0), $(calc '%.0f' "$b / 1e6 / ${k_med[$mb]}") MB/s | $(cell "large$mb" 1), $(calc '%.0f' "$b / 1e6 / ${j_med[$mb]}") MB/s | ${speed}× faster | ≥ 5× | $(yes_no "${j_med[$mb]} / ${k_med[$mb]} >= 5") |"
    floor_target="(for reference)"; floor_ok=""; json_target="(for reference)"; json_ok=""
    rss_target="(for reference)"; rss_ok=""; jrss_ok=""
    if [ "$mb" = "$big" ] && [ "$mode" = full ]; then
      floor_target="≤ 2.5×"; floor_ok=$(yes_no "${k_med[$mb]} / ${f_med[$mb]} <= 2.5")
      json_target="≤ 1.3×"; json_ok=$(yes_no "${kj_med[$mb]} / ${k_med[$mb]} <= 1.3")
      rss_target="≤ 1.55× body"; rss_ok=$(yes_no "${k_rss[$mb]} * 1024 / $b <= 1.55")
      jrss_ok=$(yes_no "${kj_rss[$mb]} * 1024 / $b <= 1.55")
    fi
    echo "| 4 | ${mb} MB board: \`kivuro departures X:1\` vs the transfer floor (\`curl -o /dev/null\`) | $(cell "large$mb" 0) | $(cell "large$mb" 2), $(calc '%.0f' "$b / 1e6 / ${f_med[$mb]}") MB/s | $(calc '%.2f' "${k_med[$mb]} / ${f_med[$mb]}")× the floor | $floor_target | $floor_ok |"
    echo "| 4 | ${mb} MB board: \`kivuro departures X:1 --json\` vs the text | $(cell "large$mb" 3) | $(cell "large$mb" 0) | $(calc '%.2f' "${kj_med[$mb]} / ${k_med[$mb]}")× | $json_target | $json_ok |"
    echo "| 4 | ${mb} MB board: peak RSS, text | $(calc '%.1f' "${k_rss[$mb]} / 1024") MiB ($(calc '%.2f' "${k_rss[$mb]} * 1024 / $b")× body) | jq: $(calc '%.1f' "${j_rss[$mb]} / 1024") MiB ($(calc '%.2f' "${j_rss[$mb]} * 1024 / $b")× body) | | $rss_target | $rss_ok |"
    echo "| 4 | ${mb} MB board: peak RSS, \`--json\` | $(calc '%.1f' "${kj_rss[$mb]} / 1024") MiB ($(calc '%.2f' "${kj_rss[$mb]} * 1024 / $b")× body) | | | $rss_target | $jrss_ok |"
  done
  echo "| 5 | decoding ${decode_mb} MB: \`kivuro::FromJSON\` vs \`boost::json::parse\` (DOM) | $(calc '%.0f' "$dec_k / 1e6") MB/s | $(calc '%.0f' "$dec_b / 1e6") MB/s | $(calc '%.2f' "$dec_k / $dec_b")× | ≥ 0.5× | $(yes_no "$dec_k / $dec_b >= 0.5") |"
  if [ -n "$BASE" ]; then
    echo
    echo "| before → after | before ($BASE) | after | after / before |"
    echo "|---|---|---|---|"
    echo "| \`kivuro version\` | $(cell startup 2) | $(cell startup 0) | $(calc '%.2f' "$s_k / $(median startup 2)")× |"
    for mb in "${sizes[@]}"; do
      for i in 0 1; do
        flag=""; [ $i = 1 ] && flag=" --json"
        a=$(median "large$mb" $((i * 3))); b=$(median "large$mb" $((4 + i)))
        echo "| ${mb} MB board${flag} | $(cell "large$mb" $((4 + i))) | $(cell "large$mb" $((i * 3))) | $(calc '%.2f' "$a / $b")× |"
      done
      echo "| ${mb} MB board, peak RSS text / \`--json\` | $(calc '%.1f' "${b_rss[$mb]} / 1024") / $(calc '%.1f' "${bj_rss[$mb]} / 1024") MiB | $(calc '%.1f' "${k_rss[$mb]} / 1024") / $(calc '%.1f' "${kj_rss[$mb]} / 1024") MiB | |"
    done
  fi
} >"$T/table.md"

cp "$T/table.md" "$root/bench/build/last-$mode-table.md"
cat "$T/table.md"
echo
echo "mode: $mode; times are medians of wall time over hyperfine's runs, (cpu …) the mean user+system" \
  "time of the command's own process; ratios use the wall medians; MB = 10^6 bytes; decoding in CPU time;" \
  "total $((SECONDS - started)) s"
rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?")
git -C "$root" diff --quiet HEAD 2>/dev/null || rev="$rev with uncommitted changes"
echo "machine: $(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)," \
  "Linux $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg); tree: $rev"
