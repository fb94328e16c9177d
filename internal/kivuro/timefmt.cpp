#include "kivuro/timefmt.hpp"

#include <charconv>

namespace kivuro {

std::size_t FormatServiceSecondsTo(char* out, std::int64_t secs) {
  constexpr std::int64_t kDay = 86400;
  // Floor division: -1 is the last second of the previous day, not second
  // -1 of day 0. Built from / and % so no step can overflow, INT64_MIN too.
  std::int64_t day = secs / kDay;
  std::int64_t rem = secs % kDay;
  if (rem < 0) {
    rem += kDay;
    day -= 1;
  }
  const int h = static_cast<int>(rem / 3600), m = static_cast<int>(rem % 3600 / 60);
  // Written by hand rather than through printf: a long departure board
  // formats one of these per line.
  char* p = out;
  *p++ = static_cast<char>('0' + h / 10);
  *p++ = static_cast<char>('0' + h % 10);
  *p++ = ':';
  *p++ = static_cast<char>('0' + m / 10);
  *p++ = static_cast<char>('0' + m % 10);
  if (day != 0) {
    *p++ = '(';
    if (day > 0) *p++ = '+';
    p = std::to_chars(p, out + kServiceTimeMax - 2, day).ptr;
    *p++ = 'd';
    *p++ = ')';
  }
  return static_cast<std::size_t>(p - out);
}

std::string FormatServiceSeconds(std::int64_t secs) {
  char buf[kServiceTimeMax];
  return std::string(buf, FormatServiceSecondsTo(buf, secs));
}

}  // namespace kivuro
