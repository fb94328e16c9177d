#pragma once

#include <string>

namespace kivuro {

// The Japanese word for a plan type, or the type itself.
std::string TypeLabel(const std::string& planType);

}  // namespace kivuro
