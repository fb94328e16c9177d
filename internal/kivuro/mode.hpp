#pragma once

#include <string>
#include <string_view>

namespace kivuro {

// The Japanese vehicle word for a travel mode, or the mode itself.
std::string ModeLabel(const std::string& mode);
// The same without a copy, for a long board: the view lives as long as mode.
std::string_view ModeLabelOf(std::string_view mode);

}  // namespace kivuro
