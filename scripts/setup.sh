#!/usr/bin/env bash
# Prepares a Debian 12 machine (as root) to build and test kivuro on Linux:
# installs the missing packages and adds deb-src entries, which the
# self-contained build needs to fetch Debian's curl source, and the npm
# packages that tests/mcp drives kivuro-mcp with. Does nothing when
# all is there. Configuring with CMake never does any of this: it stops with a
# message naming what is missing and this script.
set -euo pipefail
cd "$(dirname "$0")/.."

me=setup
# shellcheck source=scripts/lib/packages.sh
. "scripts/lib/packages.sh"
# shellcheck source=scripts/lib/curl-source.sh
. "scripts/lib/curl-source.sh"
# shellcheck source=scripts/lib/mcp-clients.sh
. "scripts/lib/mcp-clients.sh"
install_missing build test
ensure_deb_src
install_mcp_clients "$PWD"
