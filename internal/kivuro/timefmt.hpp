#pragma once

#include <cstdint>
#include <string>

namespace kivuro {

// Clock text HH:MM for service seconds, with a day marker such as (+1d) or
// (-1d) when the time falls on another day.
std::string FormatServiceSeconds(std::int64_t secs);

}  // namespace kivuro
