#!/usr/bin/env bash
# Tests of notices.sh on small link maps in GNU ld's format: the check must
# name a linked library that the list does not cover for the build, and the
# texts must carry the full license texts only where no system copy exists.
set -uo pipefail
notices="$(dirname "$0")/notices.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

own='CMakeFiles/kivuro.dir/main.cpp.o'
map() { # archive members..., written as a link map with kivuro's own objects
  {
    echo "Archive member included to satisfy reference by file (symbol)"
    echo
    echo "../../internal/http/libkivuro_http.a(client.cpp.o)"
    echo "                              $own (kivuro::Run)"
    for m in "$@"; do
      echo "$m"
      echo "                              ../../internal/http/libkivuro_http.a(client.cpp.o) (some_symbol)"
    done
    echo
    echo "Discarded input sections"
    echo
    echo "Memory Configuration"
    echo
    echo "Linker script and memory map"
    echo
    echo "LOAD /usr/lib/gcc/x86_64-linux-gnu/12/../../../x86_64-linux-gnu/Scrt1.o"
    echo "LOAD /usr/lib/gcc/x86_64-linux-gnu/12/crtbeginS.o"
    echo "LOAD $own"
    echo "LOAD /usr/lib/x86_64-linux-gnu/libcurl.so"
    echo "LOAD dll stuff"
  } > "$work/map"
}

# build | archive members linked | want status | message that must appear
cases=(
  "deb||0|"
  "linux|/usr/lib/x86_64-linux-gnu/libssl.a(ssl_lib.o) deps/lib/libcurl.a(easy.o)|0|"
  "deb|/usr/lib/x86_64-linux-gnu/libssl.a(ssl_lib.o)|1|links /usr/lib/x86_64-linux-gnu/libssl.a,"
  "linux|/usr/lib/x86_64-linux-gnu/libnghttp2.a(nghttp2_session.o)|1|links /usr/lib/x86_64-linux-gnu/libnghttp2.a,"
  "windows|/usr/lib/gcc/x86_64-w64-mingw32/12-posix/../../../../x86_64-w64-mingw32/lib/libpthread.a(thread.o)|0|"
  "windows|/usr/lib/gcc/x86_64-w64-mingw32/12-posix/../../../../x86_64-w64-mingw32/lib/libkernel32.a(d000123.o)|0|"
  "windows|/usr/lib/x86_64-linux-gnu/libz.a(deflate.o)|1|links /usr/lib/x86_64-linux-gnu/libz.a,"
)
for c in "${cases[@]}"; do
  IFS='|' read -r build members want message <<< "$c"
  read -r -a m <<< "$members"
  map "${m[@]}"
  status=0
  bash "$notices" check "$build" "$work/map" > "$work/out" 2>&1 || status=$?
  if [ "$status" != "$want" ]; then
    fail "check $build [$members]: status $status, want $want: $(cat "$work/out")"
  elif [ -n "$message" ] && ! grep -qF -- "$message" "$work/out"; then
    fail "check $build [$members]: no \"$message\" in: $(cat "$work/out")"
  fi
done

# A map without kivuro's objects (or one read wrongly) is no proof of anything.
printf 'Memory Configuration\n\nLOAD /usr/lib/x86_64-linux-gnu/crti.o\n' > "$work/map"
bash "$notices" check deb "$work/map" > /dev/null 2>&1 && fail "check passed a map without kivuro's objects"

# Every build's text names each library of that build; the full GPL-3 text
# only where there is no /usr/share/common-licenses (Windows), with CRLF
# line ends when asked for.
bash "$notices" text windows crlf > "$work/windows"
bash "$notices" text deb > "$work/deb"
grep -q 'GNU GENERAL PUBLIC LICENSE' "$work/windows" || fail "windows notices lack the GPL-3 text"
grep -q 'GNU GENERAL PUBLIC LICENSE' "$work/deb" && fail "deb notices carry the GPL-3 text (lintian: copyright-file-contains-full-gpl-license)"
grep -q '/usr/share/common-licenses/GPL-3' "$work/deb" || fail "deb notices do not point at /usr/share/common-licenses/GPL-3"
grep -q '@license-text' "$work/windows" "$work/deb" && fail "a @license-text line was left in a notices text"
grep -qv $'\r$' "$work/windows" && fail "windows notices have a line without CRLF"
for name in kivuro libcurl zlib-mingw-w64 utf8proc winpthreads mingw-w64 gcc-runtime; do
  grep -qx "$name"$'\r' "$work/windows" || fail "windows notices lack $name"
done
grep -qx openssl "$work/deb" && fail "deb notices name openssl, which the package does not carry"

# kivuro's own notice is the licence at the root of the tree, word for word,
# under its SPDX identifier.
root=$(cd "$(dirname "$0")/.." && pwd)
sed -n '/^Permission/,$p' "$root/LICENSE" > "$work/mit"
[ -s "$work/mit" ] || fail "LICENSE has no licence text"
for build in deb windows; do
  tr -d '\r' < "$work/$build" > "$work/$build.lf"
  grep -qx 'SPDX-License-Identifier: MIT' "$work/$build.lf" || fail "$build notices lack kivuro's SPDX identifier"
  awk -v want="$work/mit" 'BEGIN { while ((getline l < want) > 0) text = text l "\n" } { all = all $0 "\n" } END { exit index(all, text) ? 0 : 1 }' \
    "$work/$build.lf" || fail "$build notices do not carry the text of LICENSE"
done

[ "$failed" -eq 0 ] && echo "notices tests passed"
exit "$failed"
