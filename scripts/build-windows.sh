#!/usr/bin/env bash
# One command, as root on Debian 12, from a fresh machine to statically
# linked build-windows/kivuro.exe and kivuro-mcp.exe for 64-bit Windows. Every library comes from
# Debian's own sources, cross-built once and kept under build-windows/deps so
# that a rerun only rebuilds kivuro itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
deps=$out/deps
host=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)

me=build-windows
# shellcheck source=scripts/lib/curl-source.sh
. "$root/scripts/lib/curl-source.sh"

# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
install_missing windows
ensure_deb_src

mkdir -p "$deps/include" "$deps/lib/pkgconfig"

zlib=/usr/$host/lib/libz.a
if [ ! -f "$zlib" ] || [ ! -f "/usr/$host/include/zlib.h" ]; then
  echo "build-windows: libz-mingw-w64-dev did not provide $zlib" >&2
  exit 1
fi

# Built again when Debian's curl source has moved on (a security update).
if [ ! -f "$deps/curl.done" ] || [ "$(cat "$deps/curl.done")" != "curl $(curl_source_version)" ]; then
  # Schannel: Windows' own TLS and root store, so nothing else to ship.
  build_curl "$deps" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DUSE_WIN32_IDN=OFF \
    -DZLIB_INCLUDE_DIR="/usr/$host/include" -DZLIB_LIBRARY="$zlib"
  echo "$curl_built" > "$deps/curl.done"
fi

if [ ! -f "$deps/utf8proc.done" ]; then
  src=$(fetch_source "$deps" utf8proc)
  # One C file; UTF8PROC_STATIC drops the DLL import markers.
  rm -rf "$deps/build/utf8proc"
  mkdir -p "$deps/build/utf8proc"
  $host-gcc-posix -O2 -DUTF8PROC_STATIC -c "$src/utf8proc.c" -o "$deps/build/utf8proc/utf8proc.o"
  rm -f "$deps/lib/libutf8proc.a"
  $host-ar rcs "$deps/lib/libutf8proc.a" "$deps/build/utf8proc/utf8proc.o"
  cp "$src/utf8proc.h" "$deps/include/"
  version=$(sed -n 's/^#define UTF8PROC_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' "$src/utf8proc.h" | paste -sd.)
  cat > "$deps/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$deps
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: libutf8proc
Description: UTF8 processing, static, for $host
Version: $version
Cflags: -I\${includedir} -DUTF8PROC_STATIC
Libs: -L\${libdir} -lutf8proc
EOF
  basename "$src" > "$deps/utf8proc.done"
  rm -rf "$deps/build/utf8proc" "$deps/src/utf8proc"
fi

cmake -S "$root" -B "$out" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PROJECT_INCLUDE="$root/cmake/windows-deps.cmake" \
  -DKIVURO_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release \
  -DKIVURO_TESTS=OFF -DKIVURO_SAMPLE_SERVICE=OFF > /dev/null
cmake --build "$out" --target kivuro kivuro-mcp -j "$jobs"
echo "built $out/kivuro.exe $out/kivuro-mcp.exe"
