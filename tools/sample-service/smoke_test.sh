#!/usr/bin/env bash
# Black-box smoke test: the kivuro binary against the sample service.
#   smoke_test.sh SERVICE_BINARY KIVURO_BINARY
# Cases without --time depend on the clock, so they check the shape of the
# lines; cases at a fixed time check the whole output.
set -euo pipefail
service=${1:?usage: smoke_test.sh SERVICE_BINARY KIVURO_BINARY}
kivuro=${2:?usage: smoke_test.sh SERVICE_BINARY KIVURO_BINARY}

tmp=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM  # so that the EXIT trap runs on these too

"$service" 0 >"$tmp/service.out" 2>"$tmp/service.err" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/service.out")
  [[ -n $port ]] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "sample service exited early: $(cat "$tmp/service.err")" >&2
    exit 1
  fi
  sleep 0.1
done
[[ -n $port ]] || { echo "sample service did not print its port" >&2; exit 1; }
export KIVURO_API_BASE_URL=http://127.0.0.1:$port

# Extended regular expressions, matched against the whole output.
tab=$'\t'
T='[0-9]{2}:[0-9]{2}(\(\+[0-9]+d\))?'
notice='※ 公共交通機関の経路が見つからず、徒歩のみの結果です。指定した地点の周辺に運行データが無い場合に起きます。'
board_line="$T${tab}電車${tab}山手線 -> (外回り|内回り)"

passed=0 failed=0
# check NAME STATUS STDOUT_RE STDERR_RE -- KIVURO_ARGS...
check() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 5
  local status=0
  "$kivuro" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  local out err
  out=$(<"$tmp/out")
  err=$(<"$tmp/err")
  if [[ $status == "$want_status" && $out =~ ^($want_out)$ && $err =~ ^($want_err)$ ]]; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    printf 'FAIL %s: kivuro %s\n  status %s, want %s\n  stdout:\n%s\n  want stdout matching:\n%s\n  stderr:\n%s\n  want stderr matching:\n%s\n' \
      "$name" "$*" "$status" "$want_status" "$out" "$want_out" "$err" "$want_err"
  fi
}

check "suggest lists every operator's station" 0 \
"渋谷${tab}しぶや${tab}JR東日本
渋谷${tab}しぶや${tab}東京メトロ
渋谷${tab}しぶや${tab}京王
渋谷${tab}しぶや${tab}東急
渋谷駅前${tab}しぶやえきまえ${tab}都営" '' -- suggest 渋谷

check "departures now" 0 "($board_line
)*$board_line" '' -- departures 渋谷 --limit 5

check "departures past midnight" 0 \
"00:40\(\+1d\)${tab}電車${tab}山手線 -> 外回り
00:40\(\+1d\)${tab}電車${tab}山手線 -> 内回り" '' -- departures 渋谷 --time 24:40 --limit 2

check "plan now" 0 "渋谷 -> 東京 \(出発, Asia/Tokyo\)

#1 $T-$T  [0-9]+分  乗換[0-9]+回
.*" '' -- plan 渋谷 東京

check "plan at a fixed time" 0 "渋谷 -> 東京 \(出発, Asia/Tokyo\)

#1 08:00-08:24  24分  乗換0回
  08:00-08:24  山手線 内回り  渋谷 -> 東京

#2 08:04-08:28  24分  乗換0回
  08:04-08:28  山手線 内回り  渋谷 -> 東京" '' -- plan 渋谷 東京 --time 08:00 --num 2

check "plan to arrive by" 0 "渋谷 -> 横浜 \(到着, Asia/Tokyo\)

#1 08:25-08:58  33分  乗換0回
  08:25-08:58  東横線 横浜  渋谷 -> 横浜" '' -- plan 渋谷 横浜 --type arrival --time 09:00 --num 1

check "walk-only plan far from any station" 0 "地点 0,0 -> 地点 0\.001,0\.001 \(出発, Asia/Tokyo\)

#1 $T-$T  3分  乗換0回
  $T-$T  徒歩  地点 0,0 -> 地点 0\.001,0\.001" "$notice" -- plan geo:0,0 geo:0.001,0.001

check "unknown station" 1 '' 'エラー: 駅が見つかりません: 存在しない駅' -- departures 存在しない駅

check "bad time is a 400" 1 '' \
  'エラー: kivuro api 400 Bad Request: bad time: want HH:MM or HH:MM:SS' -- departures 渋谷 --time 25:99

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
