#!/usr/bin/env bash
# Builds the static libcurl of the self-contained Linux build (HTTP and HTTPS
# over OpenSSL, gzip through zlib) from Debian's own curl source into DEPS_DIR
# (default build/deps), once: a rerun with the same recipe returns at once.
# cmake/static-deps.cmake runs it when a build directory is configured; the
# other libraries (OpenSSL, zlib, Boost.JSON, utf8proc) are Debian's own
# static ones and need no building.
#
#   scripts/build-deps.sh [DEPS_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
me=build-deps
deps=${1:-$root/build/deps}
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck source=scripts/lib/curl-source.sh
. "$root/scripts/lib/curl-source.sh"

# A changed recipe (this script or the shared one) means a new build.
recipe=$(cat "$root/scripts/build-deps.sh" "$root/scripts/lib/curl-source.sh" | sha256sum | cut -c1-16)
stamp=$deps/curl.done
if [ -f "$stamp" ] && [ -f "$deps/lib/libcurl.a" ] && [ "$(sed -n 2p "$stamp")" = "$recipe" ]; then
  exit 0
fi

packages=(cmake make gcc pkg-config dpkg-dev xz-utils libssl-dev zlib1g-dev)
# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
install_missing "${packages[@]}"

echo "$me: building a static libcurl from Debian's curl source into $deps (once per build directory)" >&2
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
