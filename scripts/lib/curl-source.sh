# shellcheck shell=bash
# Sourced by scripts/build-windows.sh and scripts/build-deps.sh, which build
# the same libcurl from Debian's own source package for two targets: both
# fetch the source the same way and cut libcurl down to the same features, so
# only the TLS backend and the toolchain differ between them.
#
# The caller sets $me (its name, for messages) and $jobs before using these.
me=${me:-kivuro}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$me: $1 (run as root)" >&2
    exit 1
  fi
}

# Runs a command quietly into log $1, showing the log only when it fails.
logged() {
  local log=$1
  shift
  if ! "$@" > "$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "$me: failed: $* (log: $log)" >&2
    exit 1
  fi
}

# Fails with a hint when apt knows no source packages: build steps that run
# from a CMake configure never edit the package sources themselves.
require_deb_src() {
  if [ -z "$(apt-cache showsrc curl 2>/dev/null)" ]; then
    echo "$me: apt has no deb-src entries to fetch Debian's curl source; run scripts/setup.sh as root (it adds them), or configure with -DKIVURO_SYSTEM_CURL=ON" >&2
    exit 1
  fi
}

# deb-src entries mirroring the machine's own Debian entries, so that source
# packages come from wherever its binary packages come from. Run by the set-up
# scripts only, as root.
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
    echo "$me: no Debian $codename entry in the apt sources to derive deb-src from" >&2
    exit 1
  fi
  apt-get update -qq
}

# Unpacks Debian's source package $2 (with Debian's patches applied) under
# $1/src and prints its directory; the log goes to $1/$2-source.log. $3, where
# given, is the exact version to fetch.
fetch_source() {
  local deps=$1 name=$2 version=${3:-}
  mkdir -p "$deps/src"
  rm -rf "${deps:?}/src/$name"
  mkdir "$deps/src/$name"
  (cd "$deps/src/$name" && logged "$deps/$name-source.log" apt-get source "$name${version:+=$version}")
  find "$deps/src/$name" -mindepth 1 -maxdepth 1 -type d | head -1
}

# The newest version of Debian's curl source that apt offers, revision
# included (7.88.1-10+deb12u15): the static libcurl is built from it, and a
# cache of one built from another version is out of date, as after a
# security update. Empty when apt knows no curl source.
curl_source_version() {
  apt-cache showsrc curl 2>/dev/null | sed -n 's/^Version: //p' | sort -urV | head -1
}

# The features every kivuro libcurl has: HTTP and HTTPS with gzip through
# zlib, nothing else (no other protocol, LDAP, SSH, IDN, PSL, brotli, zstd,
# HTTP/2 or HTTP/3, RTMP, GSSAPI), as a static library without the curl tool.
curl_common_options=(
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBRTMP=OFF -DCURL_USE_GSSAPI=OFF
  -DCURL_ZLIB=ON
)

# Builds Debian's curl source, at the version curl_source_version names, into
# a static libcurl installed under $1, with the common features and the
# target's own options after it. Leaves "curl <Debian version>" in
# $curl_built for the caller's stamp.
build_curl() {
  local deps=$1
  shift
  require_deb_src
  local src version
  version=$(curl_source_version)
  src=$(fetch_source "$deps" curl "$version")
  rm -rf "$deps/build/curl"
  logged "$deps/curl-configure.log" cmake -S "$src" -B "$deps/build/curl" -G "Unix Makefiles" \
    -DCMAKE_INSTALL_PREFIX="$deps" "${curl_common_options[@]}" "$@"
  logged "$deps/curl-build.log" cmake --build "$deps/build/curl" -j "${jobs:-2}"
  logged "$deps/curl-install.log" cmake --install "$deps/build/curl"
  rm -rf "$deps/build/curl" "$deps/src/curl"
  curl_built="curl $version"
}
