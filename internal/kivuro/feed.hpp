#pragma once

#include <string>

namespace kivuro {

// The short Japanese operator label for a feed name such as
// "odpt.Operator:JR-East 分割3"; any other name is returned unchanged.
std::string FeedLabel(const std::string& feedName);

}  // namespace kivuro
