#!/usr/bin/env bash
# One command from a fresh Debian 12 machine (as root) to a tested build:
# installs the missing packages, configures, builds with warnings on and runs
# every test through CTest, then the same suite again built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any
# failure.
#
# build/ is the self-contained build that users get (libcurl from Debian's
# source, OpenSSL and the rest linked in; the libcurl is built once per
# machine, see scripts/build-deps.sh). build-asan/ links the system's shared
# libraries instead.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== build and test"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVURO_SYSTEM_CURL=OFF
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test with sanitizers"
# The system's shared libraries here: the sanitizers watch kivuro's own code,
# the same in either build, and their runtime replaces the allocator in the
# shared C++ library that the self-contained build leaves out. So the build
# that distribution packages use is tested too.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVURO_SANITIZE=ON -DKIVURO_SYSTEM_CURL=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=66 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
