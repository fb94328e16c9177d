#!/usr/bin/env bash
# Prepares a Debian 12 machine (as root) to build and test kivuro on Linux:
# installs the missing packages and adds deb-src entries, which the
# self-contained build needs to fetch Debian's curl source, and the npm
# packages that tests/mcp drives kivuro-mcp with and packaging/mcpb packs
# and checks its bundles with, best-effort: without them the build and every
# other test still run. Does nothing when all is there.
# Configuring with CMake never does any of this: it stops with a message
# naming what is missing and this script.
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
if ! install_mcp_clients "$PWD"; then
  echo "setup: the MCP clients are not installed in tests/mcp (see above):" \
    "the tests mcp_sdk, mcp_conformance and mcp_bundle will be reported as skipped" >&2
fi
if ! install_mcpb_tools "$PWD"; then
  echo "setup: the mcpb tool is not installed in packaging/mcpb (see above):" \
    "the test mcp_bundle will be reported as skipped" >&2
fi
