#include "kivuro/timefmt.hpp"

#include <charconv>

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
  const int h = static_cast<int>(rem / 3600), m = static_cast<int>(rem % 3600 / 60);
  // Written by hand rather than through printf: a long departure board
  // formats one of these per line.
  std::string out{static_cast<char>('0' + h / 10), static_cast<char>('0' + h % 10), ':',
                  static_cast<char>('0' + m / 10), static_cast<char>('0' + m % 10)};
  if (day != 0) {
    char num[24];
    const char* end = std::to_chars(num, num + sizeof num, day).ptr;
    out += day > 0 ? "(+" : "(";
    out.append(num, static_cast<std::size_t>(end - num));
    out += "d)";
  }
  return out;
}

}  // namespace kivuro
