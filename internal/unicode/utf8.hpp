// UTF-8 helpers that work on bytes and never reject input: a byte that does
// not start a valid sequence decodes as U+FFFD of width 1, so callers can
// keep, replace or escape it as they choose.
#pragma once

#include <string>
#include <string_view>

namespace unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacement for an invalid byte
  int size;        // bytes consumed, 1..4; 1 for an invalid byte
  bool valid() const { return !(value == kReplacement && size == 1); }
};

// Decodes the first character of s, which must not be empty. Overlong forms,
// surrogates and values above U+10FFFF are invalid.
Rune DecodeRune(std::string_view s);

void AppendRune(std::string& out, char32_t r);

// Unicode White_Space property.
bool IsWhiteSpace(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Removes White_Space characters from both ends. Invalid bytes are not space.
std::string_view TrimSpace(std::string_view s);

// Replaces every invalid byte with U+FFFD; valid text is returned unchanged.
std::string ToValid(std::string_view s);

}  // namespace unicode
