#!/usr/bin/env bash
# Tool calls one after another over stdio, against a TLS service on
# 127.0.0.1 (nginx with HTTP/1.1 keep-alive and a throwaway CA, as in
# bench/run.sh): calls per second, the median latency, and the connections
# and full TLS handshakes that the service saw. Each call of kivuro-mcp has
# a client of its own; what this shows is whether they share connections.
#
#   bench/mcp_tls.sh [CALLS]        (default 300)
#
# KIVURO_MCP names the server to measure (default build-release/kivuro-mcp,
# built here when missing); KIVURO_MCP_BASELINE adds a second one, for a
# before/after pair. Needs nginx, openssl and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
calls=${1:-300}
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
cleanup() {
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
if [ -n "${KIVURO_MCP_BASELINE:-}" ]; then
  measure before "$KIVURO_MCP_BASELINE"
  measure after "$mcp"
else
  measure kivuro-mcp "$mcp"
fi
