#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivuro {

// Clock text HH:MM for service seconds, with a day marker such as (+1d) or
// (-1d) when the time falls on another day.
std::string FormatServiceSeconds(std::int64_t secs);

// The same text written at out, which has room for kServiceTimeMax bytes;
// returns its length.
inline constexpr std::size_t kServiceTimeMax = 32;
std::size_t FormatServiceSecondsTo(char* out, std::int64_t secs);

}  // namespace kivuro
