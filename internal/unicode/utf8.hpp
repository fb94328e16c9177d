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
// surrogates and values above U+10FFFF are invalid. Inline: the decoder and
// the writer call it for every character of Japanese text.
inline Rune DecodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  const Rune bad{kReplacement, 1};
  // The second byte's range depends on the lead byte: it excludes overlong
  // forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  int need;
  char32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (s.size() < static_cast<std::size_t>(need) + 1) return bad;
  for (int i = 1; i <= need; ++i) {
    const unsigned char c = b(i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return bad;
    r = (r << 6) | (c & 0x3F);
  }
  return {r, need + 1};
}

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
