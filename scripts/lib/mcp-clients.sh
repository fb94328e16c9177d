# Sourced by the scripts that set up a machine: install_mcp_clients installs
# the official MCP clients that drive kivuro-mcp in the tests (tests/mcp:
# the TypeScript SDK, the conformance suite and the Node.js 22 that the
# suite needs, all pinned in tests/mcp/package-lock.json) with npm ci, once
# per version of the lock file. Needs install_missing (packages.sh).
install_mcp_clients() {
  local dir=$1/tests/mcp stamp
  stamp=$dir/node_modules/.installed-lock
  if [ -f "$stamp" ] && cmp -s "$stamp" "$dir/package-lock.json"; then
    return 0
  fi
  command -v npm > /dev/null || install_missing mcp-test
  echo "== npm ci in tests/mcp"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$stamp"
}
