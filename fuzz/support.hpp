// Shared by the fuzz targets. The UTF-8 reading here is written apart from
// the product's decoder on purpose: a target that judged the product's output
// with the product's own code would agree with any mistake in it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// A broken property aborts so libFuzzer saves the input; the details go to
// stderr first because the saved input alone does not say which check failed.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\n== property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Char {
  char32_t value;
  int size;  // 0 for a byte that starts no valid sequence
};

// Strict UTF-8 (RFC 3629): no overlong forms, surrogates or values past
// U+10FFFF.
inline Char ReadChar(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  int n;
  char32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < static_cast<std::size_t>(n)) return {0, 0};
  for (int i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    v = (v << 6) | (b(i) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return {0, 0};
  return {v, n};
}

inline bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Char c = ReadChar(s.substr(i));
    if (c.size == 0) return false;
    i += c.size;
  }
  return true;
}

inline void PutChar(std::string& out, char32_t v) {
  if (v < 0x80) {
    out += static_cast<char>(v);
  } else if (v < 0x800) {
    out += static_cast<char>(0xC0 | (v >> 6));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    out += static_cast<char>(0xE0 | (v >> 12));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (v >> 18));
    out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

// The Unicode White_Space property, listed out rather than asked of the
// product.
inline bool WhiteSpace(char32_t v) {
  return (v >= 0x09 && v <= 0x0D) || v == 0x20 || v == 0x85 || v == 0xA0 || v == 0x1680 ||
         (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 || v == 0x202F || v == 0x205F || v == 0x3000;
}

// Bytes shown with escapes, for failure messages.
inline std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out + "\"";
}

}  // namespace fuzz

// A macro so the detail text is built only when the check fails: built on
// every run, it cost more than the code under test.
#define FUZZ_CHECK(ok, what, detail)           \
  do {                                         \
    if (!(ok)) ::fuzz::fail((what), (detail)); \
  } while (0)
