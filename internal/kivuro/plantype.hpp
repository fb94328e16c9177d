#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kivuro {

// The Japanese word for a plan type, or the type itself.
std::string TypeLabel(const std::string& planType);

// Every plan type with its word, for the views of kivuro-mcp.
std::span<const std::pair<std::string_view, std::string_view>> TypeLabels();

}  // namespace kivuro
