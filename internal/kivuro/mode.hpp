#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kivuro {

// The Japanese vehicle word for a travel mode, or the mode itself.
std::string ModeLabel(const std::string& mode);
// The same without a copy, for a long board: the view lives as long as mode.
std::string_view ModeLabelOf(std::string_view mode);

// Every mode with its word, for the views of kivuro-mcp, which print the
// same words and are checked against this table.
std::span<const std::pair<std::string_view, std::string_view>> ModeLabels();

}  // namespace kivuro
