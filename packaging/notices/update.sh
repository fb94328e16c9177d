#!/usr/bin/env bash
# Refreshes the notice texts in this directory from the copyright files of
# the Debian packages that kivuro's builds link (run on Debian 12 with those
# packages installed, then review the diff). The build reads only the texts
# committed here, never /usr/share/doc, which minimal systems leave out.
set -euo pipefail
cd "$(dirname "$0")"
doc=/usr/share/doc

# The paragraph of a DEP-5 copyright file that begins with line $2 exactly.
paragraph() {
  awk -v first="$2" '$0 == first { p = 1 } p && /^$/ { exit } p { print }' "$1"
}

# The license paragraph "License: $2" that holds the text (a DEP-5 file
# also names licenses in one-line fields without their text).
license_text() {
  awk -v first="License: $2" 'prev == first && /^ / { p = 1; print prev } p && /^$/ { exit } p { print } { prev = $0 }' "$1"
}

whole() { # name package: the package's whole copyright file
  { echo "From Debian package $2, $doc/$2/copyright:"; echo; cat "$doc/$2/copyright"; } > "$1.txt"
}

whole libcurl libcurl4
{ whole openssl libssl3; cat openssl.txt; echo; echo "@license-text Apache-2.0@"; } > openssl.tmp
mv openssl.tmp openssl.txt
whole zlib zlib1g
whole zlib-mingw-w64 libz-mingw-w64
whole utf8proc libutf8proc2
whole mingw-w64 mingw-w64-common
# kivuro-mcp's HTTP server, Boost.Beast and Boost.Asio: headers compiled
# into its own objects. The package's copyright file covers all of Boost;
# its general paragraph and the license text are what applies.
{
  echo "Boost (Boost.Beast, Boost.Asio and the headers they use), from Debian package"
  echo "libboost1.81-dev, $doc/libboost1.81-dev/copyright:"
  echo
  paragraph "$doc/libboost1.81-dev/copyright" "Files: *" | sed '/^Comment:/,$d'
  echo
  license_text "$doc/libboost1.81-dev/copyright" BSL-1.0
} > boost.txt

{
  echo "winpthreads (POSIX threads for Windows, part of mingw-w64), from Debian package"
  echo "mingw-w64-common, $doc/mingw-w64-common/copyright:"
  echo
  for f in "Files: mingw-w64-libraries/winpthreads/*" "Files: mingw-w64-libraries/winpthreads/include/pthread.h" \
           "Files: mingw-w64-libraries/winpthreads/src/clock.c"; do
    paragraph "$doc/mingw-w64-common/copyright" "$f"
    echo
  done
  for l in expat public-domain; do
    license_text "$doc/mingw-w64-common/copyright" $l
    echo
  done
} > winpthreads.txt

{
  echo "The GCC runtime (libstdc++, libgcc), from Debian package gcc-12-base,"
  echo "$doc/gcc-12-base/copyright (gcc-mingw-w64-base has the same terms):"
  echo
  awk '/^The following runtime libraries are licensed/ { p = 1 } /^The libbacktrace library/ { exit } p { print }' \
    "$doc/gcc-12-base/copyright"
  awk '/^GCC RUNTIME LIBRARY EXCEPTION$/ { p = 1 } /^libquadmath\/\*/ { exit } p { print }' "$doc/gcc-12-base/copyright" |
    sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
  echo
  echo "@license-text GPL-3@"
} > gcc-runtime.txt

mkdir -p licenses
cp /usr/share/common-licenses/Apache-2.0 /usr/share/common-licenses/GPL-3 licenses/
