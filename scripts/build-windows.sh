#!/usr/bin/env bash
# One command, as root on Debian 12, from a fresh machine to a statically
# linked build-windows/kivuro.exe for 64-bit Windows. Every library comes from
# Debian's own sources, cross-built once and kept under build-windows/deps so
# that a rerun only rebuilds kivuro itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
deps=$out/deps
host=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)

packages=(
  cmake make pkg-config dpkg-dev xz-utils
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev
)

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "build-windows: $1 (run as root)" >&2
    exit 1
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  need_root "missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# deb-src entries mirroring the machine's own Debian entries, so that source
# packages come from wherever its binary packages come from.
ensure_deb_src() {
  if [ -n "$(apt-cache showsrc curl 2>/dev/null)" ]; then return; fi
  need_root "no deb-src entries for apt-get source"
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  local list=/etc/apt/sources.list.d/kivuro-deb-src.list
  local sources=/etc/apt/sources.list.d/kivuro-deb-src.sources
  local one_line=() stanzas=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$list" ] && one_line+=("$f")
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$sources" ] && stanzas+=("$f")
  done
  # One-line form: "deb [opts] URI SUITE COMPONENTS..." for this release.
  if [ ${#one_line[@]} -gt 0 ]; then
    awk -v c="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        s = $(i + 1)
        if (s == c || index(s, c "-") == 1) { sub(/^deb[ \t]/, "deb-src "); print }
      }' "${one_line[@]}" > "$list.tmp"
    if [ -s "$list.tmp" ]; then mv "$list.tmp" "$list"; else rm -f "$list.tmp"; fi
  fi
  # deb822 form: each enabled stanza of type deb for this release, as deb-src.
  if [ ${#stanzas[@]} -gt 0 ]; then
    awk -v c="$codename" '
      function flush(   i, n, w, keep) {
        keep = types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^[ \t]*no[ \t]*$/
        if (keep) {
          n = split(suites, w, /[ \t]+/); keep = 0
          for (i = 1; i <= n; i++) if (w[i] == c || index(w[i], c "-") == 1) keep = 1
        }
        if (keep) printf "%s\n", body
        body = ""; types = ""; suites = ""; enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        line = $0
        if (tolower($0) ~ /^types:/) { types = substr($0, 7); line = "Types: deb-src" }
        else if (tolower($0) ~ /^suites:/) suites = substr($0, 8)
        else if (tolower($0) ~ /^enabled:/) enabled = substr($0, 9)
        body = body line "\n"
      }
      END { flush() }' "${stanzas[@]}" > "$sources.tmp"
    if [ -s "$sources.tmp" ]; then mv "$sources.tmp" "$sources"; else rm -f "$sources.tmp"; fi
  fi
  if [ ! -f "$list" ] && [ ! -f "$sources" ]; then
    echo "build-windows: no Debian $codename entry in the apt sources to derive deb-src from" >&2
    exit 1
  fi
  apt-get update -qq
}

# Runs a command quietly into log $1, showing the log only when it fails.
logged() {
  local log=$1
  shift
  if ! "$@" > "$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "build-windows: failed: $* (log: $log)" >&2
    exit 1
  fi
}

# Unpacks Debian's source package $1 under $deps/src and prints its directory.
fetch_source() {
  local name=$1
  mkdir -p "$deps/src"
  rm -rf "$deps/src/$name"
  mkdir "$deps/src/$name"
  (cd "$deps/src/$name" && logged "$deps/$name-source.log" apt-get source "$name")
  find "$deps/src/$name" -mindepth 1 -maxdepth 1 -type d | head -1
}

mkdir -p "$deps/include" "$deps/lib/pkgconfig"

zlib=/usr/$host/lib/libz.a
if [ ! -f "$zlib" ] || [ ! -f "/usr/$host/include/zlib.h" ]; then
  echo "build-windows: libz-mingw-w64-dev did not provide $zlib" >&2
  exit 1
fi

if [ ! -f "$deps/curl.done" ]; then
  ensure_deb_src
  src=$(fetch_source curl)
  rm -rf "$deps/build/curl"
  # Schannel: Windows' own TLS and root store, so nothing else to ship.
  logged "$deps/curl-configure.log" cmake -S "$src" -B "$deps/build/curl" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_LIBRTMP=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="/usr/$host/include" -DZLIB_LIBRARY="$zlib"
  logged "$deps/curl-build.log" cmake --build "$deps/build/curl" -j "$jobs"
  logged "$deps/curl-install.log" cmake --install "$deps/build/curl"
  rm -rf "$deps/build/curl" "$deps/src/curl"
  basename "$src" > "$deps/curl.done"
fi

if [ ! -f "$deps/utf8proc.done" ]; then
  ensure_deb_src
  src=$(fetch_source utf8proc)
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

# Boost.JSON is used header-only; Debian's header package is unpacked into
# deps, never read from the host's /usr/include.
if [ ! -f "$deps/boost.done" ]; then
  rm -rf "$deps/src/boost" "$deps/boost"
  mkdir -p "$deps/src/boost"
  (cd "$deps/src/boost" && logged "$deps/boost-download.log" apt-get download libboost1.81-dev)
  dpkg-deb -x "$deps"/src/boost/libboost1.81-dev_*.deb "$deps/src/boost/root"
  mv "$deps/src/boost/root/usr/include" "$deps/boost"
  basename "$deps"/src/boost/libboost1.81-dev_*.deb .deb > "$deps/boost.done"
  rm -rf "$deps/src/boost"
fi

cmake -S "$root" -B "$out" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PROJECT_INCLUDE="$root/cmake/windows-deps.cmake" \
  -DKIVURO_WINDOWS_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release \
  -DKIVURO_TESTS=OFF -DKIVURO_SAMPLE_SERVICE=OFF > /dev/null
cmake --build "$out" --target kivuro -j "$jobs"
echo "built $out/kivuro.exe"
