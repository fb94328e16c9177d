#!/usr/bin/env bash
# One command from a fresh Debian 12 machine to kivuro at work: installs the
# missing packages, builds in Release into build-release/, starts the bundled
# sample service on a free loopback port and runs a short tour against it.
# The sample service's timetable is made up; see tools/sample-service/data.
#
#   scripts/demo.sh            the tour; the sample service stops with it
#   scripts/demo.sh --serve    the tour, then the service keeps running for
#                              more commands from another terminal, until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."

serve=false
case "${1-}" in
  "") ;;
  --serve) serve=true ;;
  *) echo "usage: scripts/demo.sh [--serve]" >&2; exit 2 ;;
esac

# shellcheck source=scripts/lib/packages.sh
. "scripts/lib/packages.sh"
install_missing build sample
# The self-contained build fetches Debian's curl source: deb-src entries.
me=demo
# shellcheck source=scripts/lib/curl-source.sh
. "scripts/lib/curl-source.sh"
if [ -z "$(apt-cache showsrc curl 2>/dev/null)" ]; then ensure_deb_src; fi

echo "== building into build-release/ (the first time also libcurl from Debian's source, a few minutes)"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKIVURO_TESTS=OFF -DKIVURO_SYSTEM_CURL=OFF >/dev/null
cmake --build build-release -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
bin=$PWD/build-release/kivuro
service=$PWD/build-release/kivuro-sample-service

log=$(mktemp)
pid=
stop_service() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap stop_service EXIT
trap 'exit 130' INT TERM  # so that the EXIT trap runs on these too

"$service" 0 >"$log" 2>&1 &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$log")
  [[ -n $port ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[[ -n $port ]] || { echo "the sample service did not start" >&2; exit 1; }
export KIVURO_API_BASE_URL=http://127.0.0.1:$port
echo "== sample service on $KIVURO_API_BASE_URL (made-up timetable)"

# Commands read as a user would type them.
kivuro() { "$bin" "$@"; }
failed=0
show() {
  printf '\n$ %s\n' "$1"
  eval "$1" || { echo "(exit status $?)"; failed=1; }
}

show 'kivuro suggest 渋谷'
show 'kivuro departures 渋谷 --limit 5'
show 'kivuro plan 渋谷 東京'
show 'kivuro plan 渋谷 東京 --json | head -30'
show 'kivuro plan geo:0,0 geo:0.001,0.001'

echo
if ! $serve; then
  echo "== done; the sample service stops now. To keep it running and try more"
  echo "   commands against it: scripts/demo.sh --serve"
  exit "$failed"
fi
echo "== the sample service keeps running; try more in another terminal, e.g.:"
echo "   KIVURO_API_BASE_URL=$KIVURO_API_BASE_URL $bin departures 新宿"
echo "   KIVURO_API_BASE_URL=$KIVURO_API_BASE_URL $bin help"
echo "== Ctrl-C stops it"
# A job started by a script ignores Ctrl-C; this shell ends on it, and the
# EXIT trap stops the service.
trap 'echo; exit "$failed"' INT TERM
wait "$pid" || true
pid=
echo "the sample service stopped on its own:" >&2
cat "$log" >&2
exit 1
