#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kivuro {

// The short Japanese operator label for a feed name such as
// "odpt.Operator:JR-East 分割3"; any other name is returned unchanged.
std::string FeedLabel(const std::string& feedName);

// The operators' identifiers with their short names, for the views of
// kivuro-mcp, which are checked against this table.
std::span<const std::pair<std::string_view, std::string_view>> OperatorNames();

}  // namespace kivuro
