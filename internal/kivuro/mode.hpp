#pragma once

#include <string>

namespace kivuro {

// The Japanese vehicle word for a travel mode, or the mode itself.
std::string ModeLabel(const std::string& mode);

}  // namespace kivuro
