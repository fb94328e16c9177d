/*
 * Builds a quoted form one decoded character at a time: Quote takes the next character from
 * DecodeRune, keeps its source bytes when IsPrint accepts it, and otherwise writes an escape whose
 * digits come from appendHex.
 */
#include "unicode/quote.hpp"

#include "unicode/utf8.hpp"

namespace unicode {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly digits hex digits, highest first, leading zeros kept: 0xA0 with digits 4 shifts
// by 12, 8, 4 and 0 and gives 00a0.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    const std::string_view bytes = s.substr(i, r.size);
    i += r.size;
    // An invalid byte has size 1, so bytes[0] is all of it and decoding resumes at the next byte.
    if (!r.valid()) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (IsPrint(c)) {
      out.append(bytes);
      continue;
    }
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace unicode
