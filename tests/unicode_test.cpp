#include <gtest/gtest.h>

#include "unicode/quote.hpp"
#include "unicode/utf8.hpp"

namespace {

struct Case {
  std::string in, want;
};

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const Case cases[] = {
      {"", ""},
      {"  not found\n", "not found"},
      {"\t\r\n\v\f x \u0085", "x"},
      {"\u3000高尾線\u3000", "高尾線"},
      {"\u00a0a b\u2029", "a b"},
      {"\u3000 \u3000", ""},
      {"a\u3000b", "a\u3000b"},
      // Invalid bytes are not space and stay, even next to space.
      {" \xff ", "\xff"},
      {"\xe3\x80 x", "\xe3\x80 x"},
      // U+200B (zero width space) is not White_Space.
      {"\u200bx\u200b", "\u200bx\u200b"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::TrimSpace(c.in), c.want) << "input: " << unicode::Quote(c.in);
}

TEST(ToValid, ReplacesEachInvalidByte) {
  const Case cases[] = {
      {"渋谷", "渋谷"},
      {"a\xffz", "a\ufffdz"},
      {"\xe6\xb8", "\ufffd\ufffd"},          // cut sequence: one per byte
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // surrogate
      {"\xc0\xaf", "\ufffd\ufffd"},          // overlong
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
      {"\xef\xbf\xbd", "\ufffd"},            // a real U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::ToValid(c.in), c.want) << "input: " << unicode::Quote(c.in);
}

TEST(Quote, EscapesOnlyWhatCannotBePrinted) {
  const Case cases[] = {
      {"", R"("")"},
      {"渋谷", R"("渋谷")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\u00a0\u3000", R"("\u00a0\u3000")"},
      {"\u200b", R"("\u200b")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"é😀", R"("é😀")"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::Quote(c.in), c.want) << "input bytes: " << c.in.size();
}

}  // namespace
