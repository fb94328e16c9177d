#!/usr/bin/env bash
# kivuro-mcp against a TLS service (nginx on 127.0.0.1 with HTTP/1.1
# keep-alive and a throwaway CA, as in bench/run.sh), in two tables:
#
# 1. Tool calls one after another over stdio: calls per second, the median
#    latency, and the connections and full TLS handshakes that the service
#    saw. Each call of kivuro-mcp has a client of its own; what this shows
#    is whether they share connections.
# 2. Calls at the same time: 1, 4, 8 and 16 keep-alive clients of one
#    `kivuro-mcp --http`, each making its calls one after another, against
#    the same service seen through a relay that holds every chunk 20 ms each
#    way (bench/delay_relay.py: a service 40 ms away): the median and 99th
#    percentile time per call, and the connections the service saw.
#
#   bench/mcp_tls.sh [CALLS [CALLS_PER_CLIENT]]     (default 300 and 20)
#
# KIVURO_MCP names the server to measure (default build-release/kivuro-mcp,
# built here when missing); KIVURO_MCP_BASELINE adds a second one, for a
# before/after pair. Needs nginx, openssl and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
calls=${1:-300}
per_client=${2:-20}
say() { printf '== %s\n' "$*" >&2; }

mcp=${KIVURO_MCP:-$root/build-release/kivuro-mcp}
if [ ! -x "$mcp" ]; then
  say "building $root/build-release (Release): kivuro-mcp"
  {
    cmake -S "$root" -B "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DKIVURO_TESTS=OFF
    cmake --build "$root/build-release" -j "$(nproc 2>/dev/null || echo 2)" --target kivuro-mcp
  } >/tmp/kivuro-bench-mcp-tls.log 2>&1 || { tail -40 /tmp/kivuro-bench-mcp-tls.log >&2; exit 1; }
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

T=$(mktemp -d /tmp/kivuro-bench-mcp-tls.XXXXXX)
nginx_pid=
relay_pid=
cleanup() {
  [ -z "$relay_pid" ] || kill -TERM "$relay_pid" 2>/dev/null || true
  [ -z "$nginx_pid" ] || kill -TERM "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT
chmod 755 "$T"
mkdir -p "$T/www" "$T/tmp"

(
  cd "$T"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj "/CN=kivuro bench CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
  printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem
) >/dev/null 2>&1
cat >"$T/www/suggest.json" <<'EOF'
{"stations":[{"id":"odpt.Station:JR-East.Yamanote.Shibuya","name":"渋谷","nameKana":"しぶや","feedId":"jr-east","feedName":"JR東日本","kind":"station","lat":35.658,"lon":139.7016},{"id":"odpt.Station:TokyoMetro.Ginza.Shibuya","name":"渋谷","nameKana":"しぶや","feedId":"tokyometro","feedName":"東京メトロ","kind":"station","lat":35.659,"lon":139.7017}]}
EOF
# A board of 20 departures, for any station.
python3 - >"$T/www/board.json" <<'EOF'
import json
print(json.dumps({"stationId": "jr:shibuya", "date": "20250401", "timezone": "Asia/Tokyo", "departures": [
    {"routeName": "山手線", "mode": "rail", "headsign": "外回り", "departureSecs": 28800 + 150 * i} for i in range(20)]},
    ensure_ascii=False))
EOF

# A free port: nginx is started on candidates until one binds.
port=
for _ in 1 2 3 4 5; do
  p=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$T/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $T/nginx.pid;
events { worker_connections 256; }
http {
  default_type application/json;
  log_format kv '\$connection \$ssl_session_reused \$status';
  access_log $T/access.log kv;
  client_body_temp_path $T/tmp/body;
  proxy_temp_path $T/tmp/proxy;
  fastcgi_temp_path $T/tmp/fastcgi;
  uwsgi_temp_path $T/tmp/uwsgi;
  scgi_temp_path $T/tmp/scgi;
  keepalive_timeout 75s;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$p ssl;
    ssl_certificate $T/server.pem;
    ssl_certificate_key $T/server.key;
    ssl_session_cache shared:tls:1m;
    root $T/www;
    location = /api/v1/locations/suggest { try_files /suggest.json =404; }
    location ~ ^/api/v1/stations/[^/]+/departures\$ { try_files /board.json =404; }
    location / { return 404; }
  }
}
EOF
  "$NGINX" -p "$T" -c "$T/nginx.conf" -e "$T/error.log" 2>>"$T/nginx.stderr" &
  nginx_pid=$!
  for _ in $(seq 50); do
    kill -0 "$nginx_pid" 2>/dev/null || break
    if [ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$T/ca.pem" "https://127.0.0.1:$p/" || true)" = 404 ]; then
      port=$p
      break
    fi
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill -TERM "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$port" ] || { echo "nginx did not start:" >&2; cat "$T/nginx.stderr" "$T/error.log" >&2 2>/dev/null; exit 1; }

export KIVURO_API_BASE_URL=https://127.0.0.1:$port SSL_CERT_FILE=$T/ca.pem NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
unset SSL_CERT_DIR http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy || true

# One row: the server's calls, one after another, each timed from its line
# out to its answer in.
measure() { # NAME BINARY
  : >"$T/access.log"
  python3 - "$2" "$calls" <<'EOF' >"$T/result"
import json, subprocess, sys, time
binary, calls = sys.argv[1], int(sys.argv[2])
p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def ask(i, method, params):
    p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}) + "\n").encode())
    p.stdin.flush()
    answer = json.loads(p.stdout.readline())
    if "error" in answer or answer["result"].get("isError"):
        sys.exit(f"call {i} failed: {answer}")
ask(0, "initialize", {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench", "version": "0"}})
times = []
start = time.perf_counter()
for i in range(1, calls + 1):
    t = time.perf_counter()
    ask(i, "tools/call", {"name": "suggest_stations", "arguments": {"query": "渋谷"}})
    times.append(time.perf_counter() - t)
total = time.perf_counter() - start
p.stdin.close()
p.wait()
times.sort()
print(f"{calls / total:.0f} {times[len(times) // 2] * 1000:.2f}")
EOF
  sleep 0.2  # nginx writes its log line after the answer
  read -r per_second p50 <"$T/result"
  conns=$(awk '{ print $1 }' "$T/access.log" | sort -u | wc -l)
  full=$(awk '$2 == "." { print $1 }' "$T/access.log" | sort -u | wc -l)
  echo "| $1 | $calls | $per_second | $p50 | $conns | $full |"
}

say "$calls tool calls one after another over stdio, against https://127.0.0.1:$port"
echo "| kivuro-mcp (stdio), suggest_stations in a row | calls | calls/s | p50 ms | connections | full TLS handshakes |"
echo "|---|---:|---:|---:|---:|---:|"
servers=()
if [ -n "${KIVURO_MCP_BASELINE:-}" ]; then
  servers=("before=$KIVURO_MCP_BASELINE" "after=$mcp")
else
  servers=("kivuro-mcp=$mcp")
fi
for s in "${servers[@]}"; do measure "${s%%=*}" "${s#*=}"; done

# The service 40 ms away: the relay in front of nginx.
python3 "$root/bench/delay_relay.py" "$port" 20 >"$T/relay.out" &
relay_pid=$!
relay_port=
for _ in $(seq 50); do
  relay_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$T/relay.out")
  [ -n "$relay_port" ] && break
  sleep 0.1
done
[ -n "$relay_port" ] || { echo "the relay did not start: $(cat "$T/relay.out")" >&2; exit 1; }

# One row: a fresh `kivuro-mcp --http` (so that every row starts without
# connections), K clients with a keep-alive connection each, making
# $per_client departure_board calls one after another; each call is timed
# from its request out to its answer in.
at_once() { # NAME BINARY K STATION
  : >"$T/access.log"
  KIVURO_API_BASE_URL=https://127.0.0.1:$relay_port "$2" --http 127.0.0.1:0 2>"$T/mcp.err" &
  local server=$! url=
  for _ in $(seq 100); do
    url=$(sed -n 's#^listening on http://\(127\.0\.0\.1:[0-9]*\)/mcp$#\1#p' "$T/mcp.err")
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "kivuro-mcp did not start: $(cat "$T/mcp.err")" >&2; exit 1; }
  python3 - "$url" "$3" "$per_client" "$4" <<'EOF' >"$T/result"
import http.client, json, sys, threading, time
host, port = sys.argv[1].split(":")
clients, calls, station = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
           "MCP-Protocol-Version": "2025-11-25"}
times, failures = [], []
def client(c):
    conn = http.client.HTTPConnection(host, int(port))
    for i in range(calls):
        body = json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {
            "name": "departure_board", "arguments": {"station": station, "limit": 20}}})
        t = time.perf_counter()
        conn.request("POST", "/mcp", body, headers)
        r = conn.getresponse()
        answer = r.read()
        times.append(time.perf_counter() - t)
        if r.status != 200 or b'"isError":true' in answer or b'"error"' in answer:
            failures.append(answer[:300])
threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
if failures:
    sys.exit(f"{len(failures)} calls failed, the first: {failures[0]}")
times.sort()
rank = lambda p: times[max(0, -(-len(times) * p // 100) - 1)] * 1000
print(f"{len(times)} {rank(50):.1f} {rank(99):.1f}")
EOF
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  sleep 0.2  # nginx writes its log line after the answer
  read -r n p50 p99 <"$T/result"
  conns=$(awk '{ print $1 }' "$T/access.log" | sort -u | wc -l)
  full=$(awk '$2 == "." { print $1 }' "$T/access.log" | sort -u | wc -l)
  requests=$(wc -l <"$T/access.log")
  echo "| $1 | $3 | $n | $p50 | $p99 | $requests | $conns | $full |"
}

say "calls at the same time over HTTP, $per_client each, against https://127.0.0.1:$port 40 ms away"
echo
echo "| kivuro-mcp --http, departure_board | clients | calls | p50 ms | p99 ms | requests | connections | full TLS handshakes |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for station in jr:shibuya 渋谷; do
  for s in "${servers[@]}"; do
    for k in 1 4 8 16; do at_once "${s%%=*}, $station" "${s#*=}" "$k" "$station"; done
  done
done
