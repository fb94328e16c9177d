// The three tools: each does what the command of the same purpose does and
// hands back its text and its --json record.
#pragma once

#include <string>
#include <vector>

#include "mcp/server.hpp"

namespace mcpcmd {

// Tools that ask the service at baseURL (empty: the default endpoint), each
// call with a client of its own over one shared cache of connections, name
// lookups and TLS sessions.
std::vector<mcp::Tool> Tools(const std::string& baseURL);

// The views of the board and the journey, for hosts with MCP Apps.
std::vector<mcp::Resource> Resources();

mcp::Info ServerInfo();

// The server's icons, for light and for dark backgrounds, as data: URIs of
// the PNGs that packaging/icons/make.py draws.
std::vector<mcp::Icon> Icons();

}  // namespace mcpcmd
