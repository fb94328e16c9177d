#include "kivuro/timefmt.hpp"

#include <cstdio>

namespace kivuro {

std::string FormatServiceSeconds(std::int64_t secs) {
  constexpr std::int64_t kDay = 86400;
  // Floor division: -1 is the last second of the previous day, not second
  // -1 of day 0. Built from / and % so no step can overflow, INT64_MIN too.
  std::int64_t day = secs / kDay;
  std::int64_t rem = secs % kDay;
  if (rem < 0) {
    rem += kDay;
    day -= 1;
  }
  char buf[48];
  const int h = static_cast<int>(rem / 3600), m = static_cast<int>(rem % 3600 / 60);
  if (day > 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d(+%lldd)", h, m, static_cast<long long>(day));
  } else if (day < 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d(%lldd)", h, m, static_cast<long long>(day));
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
  }
  return buf;
}

}  // namespace kivuro
