#!/usr/bin/env bash
# Builds the static OpenSSL and libcurl of the self-contained Linux build from
# Debian's own sources, once per machine: every build tree and checkout with
# the same recipe shares them. OpenSSL is cut down to what an HTTPS client
# needs (TLS 1.2 and 1.3, the usual certificates and key exchanges) and
# libcurl to HTTP and HTTPS over it, gzip through zlib. The other libraries
# (zlib, utf8proc) are Debian's own static ones and need no
# building. cmake/static-deps.cmake runs this when a build directory is
# configured; it installs nothing and edits nothing outside the cache
# (scripts/setup.sh does that, as root).
#
#   scripts/build-deps.sh [DEPS_DIR]
#
# Prints the directory that holds include/ and lib/lib{curl,ssl,crypto}.a on
# its last line. Default: $KIVURO_DEPS_CACHE, else $XDG_CACHE_HOME/kivuro,
# else ~/.cache/kivuro, in a folder named after the recipe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
me=build-deps
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck source=scripts/lib/curl-source.sh
. "$root/scripts/lib/curl-source.sh"
# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"

# The OpenSSL linked in is never older than the one the system has: its
# source is fetched at the installed libssl-dev's version or newer. A mirror
# may lack the Debian files of a security update; then no source qualifies
# and Debian's own static libraries of the installed version are used whole
# (slower to start, never less patched). Prints the source directory, or
# nothing for that fallback.
fetch_openssl_source() {
  local deps=$1 installed=$2 v
  for v in $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -urV); do
    dpkg --compare-versions "$v" ge "$installed" || continue
    rm -rf "${deps:?}/src/openssl"
    mkdir -p "$deps/src/openssl"
    if (cd "$deps/src/openssl" && apt-get source "openssl=$v" > "$deps/openssl-source.log" 2>&1); then
      find "$deps/src/openssl" -mindepth 1 -maxdepth 1 -type d | head -1
      return
    fi
  done
  rm -rf "${deps:?}/src/openssl"
  echo "$me: no source of openssl $installed or newer can be fetched; using Debian's own static OpenSSL $installed, not cut down" >&2
}

# Debian's static OpenSSL of the installed version, laid out as a build of
# our own would be (one include folder, lib/libssl.a and lib/libcrypto.a).
copy_system_openssl() {
  local deps=$1 multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  mkdir -p "$deps/include/openssl" "$deps/lib"
  cp -r /usr/include/openssl/. "$deps/include/openssl/"
  cp -r "/usr/include/$multiarch/openssl/." "$deps/include/openssl/"
  cp "/usr/lib/$multiarch/libssl.a" "/usr/lib/$multiarch/libcrypto.a" "$deps/lib/"
}

# A changed recipe (this script or the shared one) means a new build.
# So is a security update of the system's OpenSSL or of Debian's curl source
# (its full version, revision included): the cache follows both.
installed_ssl=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
curl_version=$(curl_source_version)
recipe=$( (cat "$root/scripts/build-deps.sh" "$root/scripts/lib/curl-source.sh"; echo "$installed_ssl";
  echo "$curl_version") | sha256sum | cut -c1-16)
cache=${KIVURO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivuro}
deps=${1:-$cache/linux-$recipe}
stamp=$deps/deps.done
built() {
  [ -f "$stamp" ] && [ -f "$deps/lib/libcurl.a" ] && [ -f "$deps/lib/libssl.a" ] &&
    [ "$(sed -n 3p "$stamp")" = "$recipe" ]
}
if built; then
  echo "$deps"
  exit 0
fi

require_installed build
require_deb_src

# Two trees configured at once wait for one build instead of racing on it.
mkdir -p "$(dirname "$deps")"
exec 9> "$deps.lock"
flock 9
if built; then
  echo "$deps"
  exit 0
fi

echo "$me: building a static OpenSSL and libcurl from Debian's sources into $deps (once per machine)" >&2
started=$SECONDS
rm -rf "${deps:?}"
mkdir -p "$deps"

# Every algorithm, protocol and helper in libcrypto costs kivuro at each start,
# not only when used: the PIE's loader writes every pointer in their tables
# (OpenSSL's providers list all they implement). Left in: TLS 1.2 and 1.3,
# RSA, ECDSA, Ed25519/X25519, DH, AES-GCM/CBC, ChaCha20-Poly1305, SHA-1/2/3,
# PEM and X.509 with the usual extensions, and the error strings that
# libcurl's messages quote. The configuration file and the certificates are
# found where Debian's own OpenSSL looks (/usr/lib/ssl), so /etc/ssl's
# settings apply alike. Sections per function and datum let the linker drop
# what kivuro never calls.
openssl_options=(
  no-shared no-module no-dso no-engine no-legacy no-tests no-unit-test
  no-ui-console no-comp no-zlib no-ssl3 no-ssl3-method no-dtls no-srp no-srtp
  no-nextprotoneg no-ct no-ocsp no-cms no-cmp no-ts no-rfc3779 no-async
  no-idea no-mdc2 no-md4 no-rc2 no-rc4 no-rc5 no-bf no-cast no-des no-camellia
  no-aria no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-rmd160 no-gost
  no-blake2 no-siphash no-scrypt no-ec2m no-dsa no-ocb no-cmac no-capieng
  no-rdrand no-padlockeng no-afalgeng no-devcryptoeng no-ktls no-sctp
  no-weak-ssl-ciphers enable-ec_nistp_64_gcc_128
)
src=$(fetch_openssl_source "$deps" "$installed_ssl")
if [ -n "$src" ]; then
  mkdir -p "$deps/build/openssl"
  (
    cd "$deps/build/openssl"
    logged "$deps/openssl-configure.log" "$src/config" \
      --prefix="$deps" --libdir=lib --openssldir=/usr/lib/ssl "${openssl_options[@]}" \
      -ffunction-sections -fdata-sections
    logged "$deps/openssl-build.log" make -j "$jobs" build_libs
    logged "$deps/openssl-install.log" make install_dev
  )
  openssl_built=$(basename "$src")
else
  copy_system_openssl "$deps"
  openssl_built="Debian's libssl-dev $installed_ssl"
fi
rm -rf "$deps/build/openssl" "$deps/src/openssl"

# The same trust defaults as Debian's own libcurl, so that the two builds
# behave alike where kivuro leaves them in place; PIC for the PIE executable.
# NTLM needs DES, which this OpenSSL leaves out.
build_curl "$deps" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$deps" -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_USE_STATIC_LIBS=ON \
  -DCURL_DISABLE_NTLM=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
rmdir "$deps/build" "$deps/src" 2>/dev/null || true
printf '%s\n%s\n%s\n' "$curl_built" "$openssl_built" "$recipe" > "$stamp"
echo "$me: built $deps/lib/libcurl.a ($curl_built) on $openssl_built in $((SECONDS - started)) s" >&2
echo "$deps"
