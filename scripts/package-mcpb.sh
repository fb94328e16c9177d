#!/usr/bin/env bash
# One command, as root on Debian 12: builds kivuro-mcp for Linux (the
# self-contained build, which loads nothing but glibc) and for Windows
# (scripts/build-windows.sh), and packs each into an MCP bundle, the one-step
# install of desktop assistants, with the registry entry that points at both:
#
#   scripts/package-mcpb.sh DIR
#
#   DIR/kivuro-mcp-<version>-linux-x64.mcpb
#   DIR/kivuro-mcp-<version>-win32-x64.mcpb
#   DIR/server.json     the MCP registry's entry (schema 2025-12-11): both
#                       bundles as mcpb packages, with their URLs and SHA-256
#
# The bundles' URLs are KIVURO_RELEASE_URL, "{version}" in it standing for
# the version, then "/" and the file's name; by default the GitHub release
# of the version. The Linux build is the one in KIVURO_BUILD_DIR (default
# build/, which scripts/test.sh builds the same way). Packing needs the
# mcpb tool of packaging/mcpb (npm ci there, done here when missing);
# building kivuro-mcp does not.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ $# -eq 1 ] || { echo "usage: scripts/package-mcpb.sh DIR" >&2; exit 2; }
mkdir -p "$1"
out=$(cd "$1" && pwd)
build=$root/${KIVURO_BUILD_DIR:-build}
release_url=${KIVURO_RELEASE_URL:-https://github.com/kivuro/kivuro/releases/download/v\{version\}}

me=package-mcpb
# shellcheck source=scripts/lib/packages.sh
. "$root/scripts/lib/packages.sh"
# shellcheck source=scripts/lib/curl-source.sh
. "$root/scripts/lib/curl-source.sh"
# shellcheck source=scripts/lib/mcp-clients.sh
. "$root/scripts/lib/mcp-clients.sh"
install_missing build test
ensure_deb_src
# Node.js too, where the machine has none.
install_mcpb_tools "$root" || { echo "package-mcpb: the mcpb tool could not be installed (see above)" >&2; exit 1; }

echo "== kivuro-mcp for Linux, in ${build#"$root"/}/"
cmake -S . -B "$build" -DKIVURO_SYSTEM_CURL=OFF > /dev/null
cmake --build "$build" --target kivuro-mcp -j "$(nproc 2>/dev/null || echo 2)"
linux=$build/kivuro-mcp
# A bundle runs on machines that have nothing of ours: it may load glibc
# alone (the build's tests hold it to the oldest glibc the README names).
extra=$(ldd "$linux" | awk '{ print $1 }' |
  grep -vxE 'linux-vdso\.so\.1|(/.*/)?ld-linux[-a-z0-9_.]*\.so\.[0-9]+|lib(c|m|pthread)\.so\.[0-9]+' || true)
[ -z "$extra" ] || { echo "package-mcpb: $linux loads more than glibc: $extra" >&2; exit 1; }
# The newest glibc that it asks for, packed relocations (RELR) counting as
# the 2.36 that brought them.
glibc=$(objdump -p "$linux" | sed -n 's/.* GLIBC_\([0-9.]*\)$/\1/p; s/.* GLIBC_ABI_DT_RELR$/2.36/p' | sort -uV | tail -1)
bash packaging/notices.sh check linux "$build/kivuro-mcp.map"

echo "== kivuro-mcp.exe for Windows"
bash scripts/build-windows.sh
windows=$root/build-windows/kivuro-mcp.exe
bash packaging/notices.sh check windows "$root/build-windows/kivuro-mcp.map"

echo "== bundles"
rm -f "$out"/kivuro-mcp-*.mcpb "$out/server.json"
linux_bundle=$(bash packaging/mcpb/bundle.sh linux "$linux" "$out")
windows_bundle=$(bash packaging/mcpb/bundle.sh win32 "$windows" "$out" "$linux")
node packaging/mcpb/server-json.mjs "$release_url" "$linux_bundle" "$windows_bundle" > "$out/server.json"
for f in "$linux_bundle" "$windows_bundle" "$out/server.json"; do
  echo "built $f ($(stat -c %s "$f") bytes)"
done
echo "the Linux bundle's kivuro-mcp needs glibc $glibc or newer"
