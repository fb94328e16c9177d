# Sourced by the scripts that set up a machine: install_mcp_clients installs
# the official MCP clients that drive kivuro-mcp in the tests (tests/mcp:
# the TypeScript SDK, the conformance suite and the Node.js 22 that the
# suite needs, all pinned in tests/mcp/package-lock.json), and
# install_mcpb_tools the mcpb tool that packs the MCP bundles and the JSON
# Schema validator that checks them (packaging/mcpb/package-lock.json), each
# with npm ci, once per version of its lock file. Needs install_missing
# (packages.sh).
#
# Each returns non-zero, and leaves no half-installed folder behind, when
# they cannot be installed (no npm registry within reach, say): the tests
# that need them then report themselves skipped, and everything else still
# runs.
install_mcp_clients() { _npm_ci_once "$1/tests/mcp"; }
install_mcpb_tools() { _npm_ci_once "$1/packaging/mcpb"; }

_npm_ci_once() {
  local dir=$1 stamp
  stamp=$dir/node_modules/.installed-lock
  if [ -f "$stamp" ] && cmp -s "$stamp" "$dir/package-lock.json"; then
    return 0
  fi
  # A subshell: install_missing exits on failure, which must not end the
  # caller.
  command -v npm > /dev/null || (install_missing mcp-test) || return 1
  echo "== npm ci in ${dir#"$PWD"/}"
  if ! (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error); then
    rm -rf "$dir/node_modules"
    return 1
  fi
  cp "$dir/package-lock.json" "$stamp"
}
