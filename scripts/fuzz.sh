#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# each for the given number of seconds (default 30). Every run starts from a
# scratch copy of the committed seed corpus, so the tree is left as it was.
# Exits non-zero when a target crashes or breaks one of its properties; the
# input that did it is kept in build-fuzz/findings/ and the log in
# build-fuzz/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds per target]" >&2
  exit 2
fi

targets=(fuzz_records fuzz_flags fuzz_text fuzz_mcp fuzz_content)

# shellcheck source=scripts/lib/packages.sh
. "scripts/lib/packages.sh"
install_missing build fuzz

# Two jobs at most: the machine's cores are shared.
jobs=$(nproc 2>/dev/null || echo 1)
if [ "$jobs" -gt 2 ]; then jobs=2; fi

build=build-fuzz
echo "== configure and build $build"
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DKIVURO_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

mkdir -p "$build/findings" "$build/logs"
passed=0
failed=0
for t in "${targets[@]}"; do
  work="$build/run/$t"
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "fuzz/corpus/$t/." "$work/"
  log="$build/logs/$t.log"
  echo "== $t for ${seconds}s"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  status=0
  "$build/$t" "$work" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$t-" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    passed=$((passed + 1))
  else
    echo "$t failed (exit $status); last lines of $log:"
    tail -n 40 "$log"
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
