#!/usr/bin/env bash
# Fetches cpp-httplib, the HTTP server library of kivuro-mcp, from Debian's
# own source package and keeps its single header in a per-machine cache.
# Debian's binary package splits the library into a header and a shared
# object, with neither a static library nor a Windows build, so every build
# (the self-contained one, the system one and the Windows one) compiles the
# upstream header from the source package instead. Run by the CMake
# configure step; it installs nothing and edits nothing outside the cache.
#
# Usage: scripts/httplib-source.sh [DIR]
# Prints the folder holding httplib.h and LICENSE on its last line. Default:
# $KIVURO_DEPS_CACHE, else $XDG_CACHE_HOME/kivuro, else ~/.cache/kivuro, in
# a folder named after the source package's version.
set -euo pipefail
me=httplib-source.sh
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/packages.sh
. "$here/lib/packages.sh"

version=$(apt-cache showsrc cpp-httplib 2>/dev/null | sed -n 's/^Version: //p' | sort -urV | head -n 1)
if [ -z "$version" ]; then
  echo "$me: apt knows no source package cpp-httplib; run scripts/setup.sh as root (it adds deb-src entries)" >&2
  exit 1
fi
cache=${KIVURO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivuro}
dir=${1:-$cache/cpp-httplib-$version}
if [ -f "$dir/httplib.h" ] && [ -f "$dir/LICENSE" ]; then
  echo "$dir"
  exit 0
fi
require_installed source  # apt-get source unpacks with dpkg-source
mkdir -p "$dir"
work=$(mktemp -d "$dir.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get source "cpp-httplib=$version" > "$work/source.log" 2>&1); then
  tail -n 20 "$work/source.log" >&2
  echo "$me: apt-get source cpp-httplib=$version failed" >&2
  exit 1
fi
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'cpp-httplib-*' | head -n 1)
if [ -z "$src" ] || [ ! -f "$src/httplib.h" ]; then
  echo "$me: no httplib.h in the source package" >&2
  exit 1
fi
# The header last: its presence marks a complete copy.
cp "$src/LICENSE" "$dir/LICENSE"
cp "$src/httplib.h" "$dir/httplib.h.part"
mv "$dir/httplib.h.part" "$dir/httplib.h"
echo "$dir"
