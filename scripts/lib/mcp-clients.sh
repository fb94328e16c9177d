# Sourced by the scripts that set up a machine: install_mcp_clients installs
# the official MCP clients that drive kivuro-mcp in the tests (tests/mcp:
# the TypeScript SDK, the conformance suite and the Node.js 22 that the
# suite needs, all pinned in tests/mcp/package-lock.json) with npm ci, once
# per version of the lock file. Needs install_missing (packages.sh).
#
# Returns non-zero, and leaves no half-installed folder behind, when they
# cannot be installed (no npm registry within reach, say): the tests that
# need them then report themselves skipped, and everything else still runs.
install_mcp_clients() {
  local dir=$1/tests/mcp stamp
  stamp=$dir/node_modules/.installed-lock
  if [ -f "$stamp" ] && cmp -s "$stamp" "$dir/package-lock.json"; then
    return 0
  fi
  # A subshell: install_missing exits on failure, which must not end the
  # caller.
  command -v npm > /dev/null || (install_missing mcp-test) || return 1
  echo "== npm ci in tests/mcp"
  if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); then
    rm -rf "$dir/node_modules"
    return 1
  fi
  cp "$dir/package-lock.json" "$stamp"
}
