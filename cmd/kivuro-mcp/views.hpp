// The views that a host with MCP Apps shows beside a departure board or a
// journey: whole HTML documents with their style and script inside, made
// from views/ when the program is built.
#pragma once

#include <string_view>

namespace mcpcmd::views {

std::string_view Board();
std::string_view Journey();

}  // namespace mcpcmd::views
