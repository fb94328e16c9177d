#!/usr/bin/env bash
# Start-up and one-request cost of the self-contained build (libcurl, OpenSSL,
# zlib and the C++ runtime linked in; glibc shared), as medians from
# hyperfine, over HTTPS to a local nginx with a throwaway CA:
#
#   kivuro version            against /bin/true               (goal: at most 1.5x)
#   kivuro suggest 渋谷        against curl --capath the same hashed directory
#                                                              (goal: at most 0.7x)
#                             against curl --cacert the same certificates in one
#                             file                             (goal: at most 0.3x)
#
# The trust store is the system's bundle plus the throwaway CA, once as a
# hashed directory (SSL_CERT_DIR for kivuro) and once as one file; a row of
# kivuro with that one file (SSL_CERT_FILE) shows what parsing it costs.
#
#   bench/static.sh [RUNS]     RUNS per command, default 100
#
# kivuro is built in Release into build-static-bench/, with the libcurl that
# scripts/build-deps.sh keeps in its per-machine cache (built first if missing).
# All traffic goes to 127.0.0.1; nginx and the temporary files go away on
# every exit.
set -euo pipefail
runs=${1:-100}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
say() { printf '== %s\n' "$*" >&2; }

# Only what is missing is installed (scripts/packages.txt lists it).
# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
install_missing build bench
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

out=$root/build-static-bench
say "building $out/kivuro (Release, self-contained)"
mkdir -p "$out"
{
  cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release -DKIVURO_TESTS=OFF -DKIVURO_SAMPLE_SERVICE=OFF \
    -DKIVURO_SYSTEM_CURL=OFF
  cmake --build "$out" -j "$(nproc 2>/dev/null || echo 2)" --target kivuro
} > "$out/bench-build.log" 2>&1 || { tail -40 "$out/bench-build.log" >&2; exit 1; }
kivuro=$out/kivuro
libs=$(ldd "$kivuro" | awk '{print $1}' | sed 's|.*/||' | sort | tr '\n' ' ')
say "kivuro loads: $libs"

work=$(mktemp -d)
cleanup() {
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A throwaway CA and a certificate for 127.0.0.1 signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=kivuro bench CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null

# The same certificates twice: one file, and one per file under hashed names.
system_bundle=/etc/ssl/certs/ca-certificates.crt
cat "$system_bundle" "$work/ca.pem" > "$work/bundle.pem"
mkdir "$work/hashed"
awk -v d="$work/hashed" '/-----BEGIN CERTIFICATE-----/ { n++ } n { print > (d "/cert" n ".pem") }' "$work/bundle.pem"
openssl rehash "$work/hashed"
say "trust: $(grep -c 'BEGIN CERTIFICATE' "$work/bundle.pem") certificates, in $work/bundle.pem and hashed in $work/hashed"

port=
for p in $(shuf -i 20000-60000 -n 20); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || { echo "no free port found" >&2; exit 1; }
body='{"stations":[{"id":"S:1","name":"渋谷","nameKana":"しぶや","feedId":"f","feedName":"f"}]}'
mkdir "$work/tmp"
cat > "$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    location = /api/v1/locations/suggest {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
"$NGINX" -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
for _ in $(seq 50); do [ -s "$work/nginx.pid" ] && break; sleep 0.1; done
base=https://127.0.0.1:$port
url="$base/api/v1/locations/suggest?limit=10&q=%E6%B8%8B%E8%B0%B7"

# Each command once for its answer before any is timed.
unset SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE http_proxy https_proxy HTTPS_PROXY ALL_PROXY all_proxy
export KIVURO_API_BASE_URL=$base
got=$(SSL_CERT_DIR=$work/hashed "$kivuro" suggest 渋谷)
[ "$got" = "$(printf '渋谷\tしぶや\tf')" ] || { echo "kivuro answered: $got" >&2; exit 1; }
SSL_CERT_FILE=$work/bundle.pem "$kivuro" suggest 渋谷 > /dev/null
[ "$(curl -s --capath "$work/hashed" "$url")" = "$body" ] || { echo "curl --capath failed" >&2; exit 1; }
[ "$(curl -s --cacert "$work/bundle.pem" "$url")" = "$body" ] || { echo "curl --cacert failed" >&2; exit 1; }

# median NAME ENV... -- COMMAND: runs COMMAND without a shell under the extra
# environment and prints its median in milliseconds.
median() {
  local name=$1
  shift
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  env "${env[@]}" hyperfine -N --style none --warmup 10 --runs "$runs" \
    --export-json "$work/$name.json" "$*" > "$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; exit 1; }
  jq -r '.results[0].median * 1000' "$work/$name.json"
}

say "timing, $runs runs each"
t_true=$(median true -- /bin/true)
t_version=$(median version -- "$kivuro" version)
t_dir=$(median kivuro_dir SSL_CERT_DIR="$work/hashed" -- "$kivuro" suggest 渋谷)
t_file=$(median kivuro_file SSL_CERT_FILE="$work/bundle.pem" -- "$kivuro" suggest 渋谷)
t_capath=$(median curl_capath -- curl -s -o /dev/null --capath "$work/hashed" "$url")
t_cacert=$(median curl_cacert -- curl -s -o /dev/null --cacert "$work/bundle.pem" "$url")

row() { printf '| %-52s | %8.2f | %-24s |\n' "$1" "$2" "$3"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "| command (self-contained build, median of $runs) | ms | ratio |"
echo "| --- | ---: | --- |"
row '/bin/true' "$t_true" ''
row 'kivuro version' "$t_version" "$(ratio "$t_version" "$t_true")x /bin/true (goal 1.5)"
row 'kivuro suggest 渋谷, SSL_CERT_DIR=hashed' "$t_dir" ''
row 'curl --capath hashed' "$t_capath" "kivuro: $(ratio "$t_dir" "$t_capath")x (goal 0.7)"
row 'curl --cacert bundle' "$t_cacert" "kivuro: $(ratio "$t_dir" "$t_cacert")x (goal 0.3)"
row 'kivuro suggest 渋谷, SSL_CERT_FILE=bundle' "$t_file" "$(ratio "$t_file" "$t_dir")x the hashed directory"
