#!/usr/bin/env bash
# Builds the static libcurl of the self-contained Linux build (HTTP and HTTPS
# over OpenSSL, gzip through zlib) from Debian's own curl source, once per
# machine: every build tree and checkout with the same recipe shares it. The
# other libraries (OpenSSL, zlib, utf8proc) are Debian's own
# static ones and need no building. cmake/static-deps.cmake runs this when a
# build directory is configured; it installs nothing and edits nothing outside
# the cache (scripts/setup.sh does that, as root).
#
#   scripts/build-deps.sh [DEPS_DIR]
#
# Prints the directory that holds include/ and lib/libcurl.a on its last
# line. Default: $KIVURO_DEPS_CACHE, else $XDG_CACHE_HOME/kivuro, else
# ~/.cache/kivuro, in a folder named after the recipe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
me=build-deps
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck source=scripts/lib/curl-source.sh
. "$root/scripts/lib/curl-source.sh"
# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"

# A changed recipe (this script or the shared one) means a new build.
recipe=$(cat "$root/scripts/build-deps.sh" "$root/scripts/lib/curl-source.sh" | sha256sum | cut -c1-16)
cache=${KIVURO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivuro}
deps=${1:-$cache/curl-linux-$recipe}
stamp=$deps/curl.done
built() {
  [ -f "$stamp" ] && [ -f "$deps/lib/libcurl.a" ] && [ "$(sed -n 2p "$stamp")" = "$recipe" ]
}
if built; then
  echo "$deps"
  exit 0
fi

require_installed cmake make gcc pkg-config dpkg-dev xz-utils libssl-dev zlib1g-dev
require_deb_src

# Two trees configured at once wait for one build instead of racing on it.
mkdir -p "$(dirname "$deps")"
exec 9> "$deps.lock"
flock 9
if built; then
  echo "$deps"
  exit 0
fi

echo "$me: building a static libcurl from Debian's curl source into $deps (once per machine)" >&2
started=$SECONDS
rm -rf "${deps:?}"
mkdir -p "$deps"
# The same trust defaults as Debian's own libcurl, so that the two builds
# behave alike where kivuro leaves them in place; PIC for the PIE executable.
build_curl "$deps" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_USE_STATIC_LIBS=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
rmdir "$deps/build" "$deps/src" 2>/dev/null || true
printf '%s\n%s\n' "$curl_built" "$recipe" > "$stamp"
echo "$me: built $deps/lib/libcurl.a ($curl_built) in $((SECONDS - started)) s" >&2
echo "$deps"
