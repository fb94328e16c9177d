#!/usr/bin/env bash
# Builds build-windows/kivuro.exe and kivuro-mcp.exe and tests them under
# Wine, as root on Debian 12: first the Windows process edge (arguments,
# environment, line ends), then the black-box suite build/tests/cli_test with
# the .exe as the program under test, each under a Japanese and a C UTF-8
# locale; then kivuro-mcp.exe over HTTP against a hostile client and over
# stdio with the official MCP SDK; last the MCP bundles of both builds.
# Ends with "N passed, N failed" and exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/build-windows.sh
exe=$root/build-windows/kivuro.exe

# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
install_missing windows-test
if ! locale -a 2>/dev/null | grep -qiE '^ja_JP\.utf-?8$'; then
  localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi
locales=(ja_JP.UTF-8 C.UTF-8)

# Debian keeps the loader out of PATH.
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$root/build-windows/wine WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The first start makes the prefix (about 10 s); no Mono or Gecko is needed.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init > /dev/null 2>&1 || true
fi
# One server for every run below instead of one per start; the one that a
# start left behind goes away by itself within seconds.
timeout 30 "$wineserver" -w || true
"$wineserver" -p || true

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  failed=$((failed + 1))
  echo "FAIL: $*" >&2
}

# A service on 127.0.0.1 that records each request line and offers one
# station, enough to see what the arguments became on the wire.
python3 tests/support/station_service.py "$work/requests" > "$work/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
base=http://127.0.0.1:$(cat "$work/port")

# name | arguments (tab-separated) | status | stdout pattern (grep -P on the
# whole output; empty: no output) | request line pattern
cases=(
  $'version|version|0|\\Akivuro [0-9.]+\\n\\z|'
  $'usage||0|\\Akivuro - .*\\n\\n使い方:\\n(  kivuro .*\\n)+\\z|'
  $'bad flag|suggest\t--verbose\tx|2||'
  $'japanese query|suggest\t渋谷|0|\\A渋谷\tしぶや\t.*\\n\\z|GET /api/v1/locations/suggest\\?.*q=%E6%B8%8B%E8%B0%B7'
)
out_matches() {
  if [ -z "$1" ]; then [ ! -s "$2" ]; else grep -qzP -- "$1" "$2"; fi
}
for loc in "${locales[@]}"; do
  for c in "${cases[@]}"; do
    IFS='|' read -r name args want_status want_out want_request <<< "$c"
    IFS=$'\t' read -r -a argv <<< "$args"
    : > "$work/requests"
    status=0
    LANG=$loc LC_ALL=$loc KIVURO_API_BASE_URL=$base "$wine" "$exe" "${argv[@]}" > "$work/out" 2> "$work/err" || status=$?
    what="$name ($loc)"
    if [ "$status" != "$want_status" ]; then
      fail "$what: exit status $status, want $want_status; stderr: $(cat "$work/err")"
    elif ! out_matches "$want_out" "$work/out"; then
      fail "$what: stdout does not match $want_out:"$'\n'"$(od -c "$work/out" | head -20)"
    elif grep -q $'\r' "$work/out" "$work/err"; then
      fail "$what: CR in the output"
    elif [ "$want_status" = 2 ] && [ ! -s "$work/err" ]; then
      fail "$what: no message on stderr"
    elif [ -n "$want_request" ] && ! grep -qP -- "$want_request" "$work/requests"; then
      fail "$what: request line not like $want_request: $(cat "$work/requests")"
    else
      pass
    fi
  done
done
kill "$server_pid" 2>/dev/null || true
server_pid=

# The proxy rule table (tests/rules), run by the Windows build of the rules
# themselves: the same rows as proxy_rules_test on Linux.
rules=$root/build-windows/tests/rules/proxy_rules_check.exe
if ! cmake --build "$root/build-windows" --target proxy_rules_check > "$work/rules" 2>&1; then
  fail "proxy_rules_check does not build:"$'\n'"$(tail -n 20 "$work/rules")"
elif "$wine" "$rules" > "$work/rules" 2>&1; then
  pass
else
  fail "proxy rules under Wine:"$'\n'"$(tr -d '\r' < "$work/rules")"
fi

# JSON nested 10000 levels deep (in a value that is ignored) decodes within
# the 1 MiB stack of the Windows main thread; one level more is refused.
python3 tests/support/station_service.py /dev/null --deep > "$work/deep-port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/deep-port" ] && break; sleep 0.1; done
deep_base=http://127.0.0.1:$(cat "$work/deep-port")
status=0
KIVURO_API_BASE_URL=$deep_base "$wine" "$exe" suggest deep > "$work/out" 2> "$work/err" || status=$?
if [ "$status" != 0 ] || ! grep -qzP '\A深\t\t.*\n\z' "$work/out"; then
  fail "10000 levels: status $status; stdout: $(cat "$work/out"); stderr: $(cat "$work/err")"
else
  pass
fi
status=0
KIVURO_API_BASE_URL=$deep_base "$wine" "$exe" suggest over > "$work/out" 2> "$work/err" || status=$?
if [ "$status" != 1 ] || ! grep -q 'exceeded max depth' "$work/err"; then
  fail "10001 levels: status $status; stderr: $(cat "$work/err")"
else
  pass
fi
kill "$server_pid" 2>/dev/null || true
server_pid=

# The process edge against the C runtime itself: tests/windows/process_test
# splits each command line of its table as the runtime does (checked in a
# child started with that line), and a character cut short at the end of
# console output still shows, as U+FFFD. Wine gives a console only to a
# program on a terminal; its own cursor codes are dropped before comparing.
process_test=$root/build-windows/process_test.exe
if ! x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -municode -static -Wall -Wextra -I"$root/internal" \
  "$root/tests/windows/process_test.cpp" "$root/internal/sys/process_windows.cpp" -o "$process_test"; then
  fail "process_test.exe does not build"
else
  if "$wine" "$process_test" > "$work/split" 2>&1; then
    pass
  else
    fail "command-line splitting differs from the C runtime's:"$'\n'"$(cat "$work/split")"
  fi
  timeout 60 script -qec "\"$wine\" \"$process_test\" --tail" /dev/null < /dev/null > "$work/tail" 2>&1 || true
  tail_shown=$(sed -E 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1b\][^\x07]*\x07//g' "$work/tail" | tr -d '\r')
  if [ "$tail_shown" = $'ab\xef\xbf\xbd' ]; then
    pass
  else
    fail "cut character at the end of console output: $(od -c "$work/tail" | head -5)"
  fi
fi

# The black-box suite of the Linux build (KIVURO_CLI_TEST names another
# one), pointed at the .exe.
cli_test=${KIVURO_CLI_TEST:-$root/build/tests/cli_test}
if [ ! -x "$cli_test" ]; then
  if [ -f "$root/build/CMakeCache.txt" ]; then
    cmake --build "$root/build" --target cli_test || true
  else
    bash scripts/test.sh || echo "test-windows: the Linux tests failed; the Windows run goes on" >&2
  fi
fi
if [ ! -x "$cli_test" ]; then
  fail "no $cli_test to run"
else
  for loc in "${locales[@]}"; do
    log=$root/build-windows/cli_test-$loc.log
    rc=0
    LANG=$loc LC_ALL=$loc KIVURO_TEST_BINARY=$exe KIVURO_TEST_WRAPPER=$wine "$cli_test" > "$log" 2>&1 || rc=$?
    ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
    bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log" | tail -1)
    passed=$((passed + ${ok:-0}))
    failed=$((failed + ${bad:-0}))
    echo "cli_test ($loc): ${ok:-0} passed, ${bad:-0} failed (log: $log)"
    if [ "$rc" -ne 0 ] && [ -z "$bad" ]; then
      fail "cli_test ($loc) exited with $rc"
      tail -n 20 "$log" >&2
    fi
    grep '^\[  FAILED  \] [A-Za-z]' "$log" | sort -u >&2 || true
  done
fi

# kivuro-mcp.exe over HTTP against a hostile client (tests/windows/http_probe.py):
# Range headers on POSTs, and 300 slow clients beside a call that must be
# answered at once; the process must outlive them all.
mcp_err=$work/mcp-http.err
"$wine" "$root/build-windows/kivuro-mcp.exe" --http 127.0.0.1:0 2> "$mcp_err" &
mcp_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$mcp_err" 2> /dev/null && break; sleep 0.1; done
mcp_port=$(tr -d '\r' < "$mcp_err" | sed -n 's|^listening on http://127.0.0.1:\([0-9]*\)/mcp$|\1|p')
if [ -z "$mcp_port" ]; then
  fail "kivuro-mcp.exe --http did not start: $(cat "$mcp_err")"
else
  python3 tests/windows/http_probe.py "$mcp_port" > "$work/probe" 2>&1 || true
  while IFS= read -r line; do
    case $line in
      "ok "*) pass ;;
      *) fail "kivuro-mcp.exe over HTTP: $line" ;;
    esac
  done < "$work/probe"
  if kill -0 "$mcp_pid" 2> /dev/null; then
    pass
  else
    fail "kivuro-mcp.exe --http ended: $(tr -d '\r' < "$mcp_err")"
  fi
fi
kill "$mcp_pid" 2> /dev/null || true
wait "$mcp_pid" 2> /dev/null || true

# kivuro.exe mcp runs the kivuro-mcp.exe beside it on the same standard
# streams: a modern request in, its answer out, the status passed back.
discover='{"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}}'
got=$(printf '%s\n' "$discover" | "$wine" "$root/build-windows/kivuro.exe" mcp 2> "$work/mcp-beside.err" | tr -d '\r') && rc=0 || rc=$?
case $rc:$got in
  '0:{"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28",'*) pass ;;
  *) fail "kivuro.exe mcp: status $rc, out: $got, err: $(tr -d '\r' < "$work/mcp-beside.err")" ;;
esac

# kivuro-mcp.exe driven over stdio by the official TypeScript SDK
# (tests/mcp/sdk.test.mjs and sdk-v2.test.mjs, the latter pinned to protocol
# revision 2026-07-28, in auto and in legacy mode; node on Linux starting the
# .exe under Wine): every
# tool call with Japanese arguments must come back as the Linux kivuro
# prints it, against the sample service of the Linux build.
mcp_log=$root/build-windows/mcp_sdk.log
# shellcheck source=scripts/lib/mcp-clients.sh
. "$root/scripts/lib/mcp-clients.sh"
if ! install_mcp_clients "$root" > "$mcp_log" 2>&1; then
  fail "npm ci in tests/mcp:"$'\n'"$(tail -n 20 "$mcp_log")"
elif ! cmake --build "$root/build" --target kivuro kivuro-sample-service >> "$mcp_log" 2>&1; then
  fail "build/kivuro and build/kivuro-sample-service do not build:"$'\n'"$(tail -n 20 "$mcp_log")"
else
  rc=0
  LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 KIVURO_MCP_WRAPPER=$wine KIVURO_MCP_TRANSPORTS=stdio \
    bash tests/mcp/run.sh sdk "$root/build-windows/kivuro-mcp.exe" "$root/build/kivuro" \
    "$root/build/kivuro-sample-service" > "$mcp_log" 2>&1 || rc=$?
  ok=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$mcp_log" | tail -1)
  bad=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$mcp_log" | tail -1)
  passed=$((passed + ${ok:-0}))
  failed=$((failed + ${bad:-0}))
  echo "kivuro-mcp.exe with the MCP SDK: ${ok:-0} passed, ${bad:-0} failed (log: $mcp_log)"
  if [ "$rc" -ne 0 ]; then
    [ "${bad:-0}" -gt 0 ] || fail "tests/mcp/run.sh sdk exited with $rc"
    grep -A12 '^ *not ok' "$mcp_log" | head -80 >&2 || true
  fi
fi

# The packages a Windows user downloads: the zip and the installer, tried
# under Wine in a prefix of their own (packaging/windows/test-install.sh).
pkg_log=$root/build-windows/test-install.log
if ! bash scripts/package-windows.sh > "$root/build-windows/package.log" 2>&1; then
  tail -n 20 "$root/build-windows/package.log" >&2
  fail "scripts/package-windows.sh failed"
else
  pkg_version=$(cat "$root/build-windows/packaging/version")
  pkg_rc=0
  bash packaging/windows/test-install.sh "$root/build-windows/kivuro-$pkg_version-win64.zip" \
    "$root/build-windows/kivuro-$pkg_version-win64-setup.exe" "$pkg_version" > "$pkg_log" 2>&1 || pkg_rc=$?
  pkg_summary=$(tail -n 1 "$pkg_log")
  echo "packages ($pkg_summary, log: $pkg_log)"
  if [[ $pkg_summary =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
    grep -A3 '^FAIL' "$pkg_log" >&2 || true
  fi
  [ "$pkg_rc" -eq 0 ] || [ "${BASH_REMATCH[2]:-0}" -gt 0 ] || { fail "package tests exited with $pkg_rc"; tail -n 20 "$pkg_log" >&2; }
fi

# The MCP bundles that scripts/package-mcpb.sh packs from the builds above:
# each installed as a desktop assistant would and driven by the SDK, the
# Windows one under Wine through the manifest's win32 override, and the
# registry entry of both.
mcpb_out=$root/build-windows/mcpb
mcpb_log=$root/build-windows/mcpb.log
if ! bash scripts/package-mcpb.sh "$mcpb_out" > "$mcpb_log" 2>&1; then
  tail -n 20 "$mcpb_log" >&2
  fail "scripts/package-mcpb.sh failed"
else
  grep -E '^built .*(\.mcpb|server\.json) |^the Linux' "$mcpb_log" || true
  mcpb_version=$(cat "$root/build-windows/packaging/version")
  linux_mcpb=$mcpb_out/kivuro-mcp-$mcpb_version-linux-x64.mcpb
  win_mcpb=$mcpb_out/kivuro-mcp-$mcpb_version-win32-x64.mcpb
  for t in linux win32 registry; do
    wrap=
    case $t in
      linux) argv=(installed linux "$linux_mcpb" "$root/build/kivuro" "$root/build/kivuro-sample-service") ;;
      win32) argv=(installed win32 "$win_mcpb" "$root/build/kivuro" "$root/build/kivuro-sample-service") wrap=$wine ;;
      registry) argv=(registry "$mcpb_out/server.json" "$linux_mcpb" "$win_mcpb") ;;
    esac
    log=$root/build-windows/mcpb-$t.log
    rc=0
    LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 KIVURO_MCP_WRAPPER=$wrap bash packaging/mcpb/test.sh "${argv[@]}" > "$log" 2>&1 ||
      rc=$?
    ok=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -1)
    bad=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$log" | tail -1)
    passed=$((passed + ${ok:-0}))
    failed=$((failed + ${bad:-0}))
    echo "MCP bundle, $t: ${ok:-0} passed, ${bad:-0} failed (log: $log)"
    if [ "$rc" -ne 0 ]; then
      [ "${bad:-0}" -gt 0 ] || fail "packaging/mcpb/test.sh ${argv[0]} $t exited with $rc"
      grep -A12 '^ *not ok' "$log" | head -80 >&2 || true
    fi
  done
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
