// Text helpers fed arbitrary bytes: feed labels, trimming, quoting and
// repair of invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivuro/feed.hpp"
#include "support.hpp"
#include "unicode/quote.hpp"
#include "unicode/utf8.hpp"

namespace {

// An invalid byte is not white space, so it ends trimming.
bool allWhiteSpace(std::string_view s) {
  // An empty view passes, so a trim that removed nothing from one side is accepted. Returning on
  // size 0 also keeps the loop from standing still on an invalid byte.
  for (std::size_t i = 0; i < s.size();) {
    const fuzz::Char c = fuzz::ReadChar(s.substr(i));
    if (c.size == 0 || !fuzz::WhiteSpace(c.value)) return false;
    i += c.size;
  }
  return true;
}

void checkTrim(std::string_view in) {
  const std::string_view out = unicode::TrimSpace(in);
  // An empty result has no position to check and may not point into the input at all, so it is
  // handled before the pointer arithmetic.
  if (out.empty()) {
    FUZZ_CHECK(allWhiteSpace(in), "TrimSpace dropped text that is not white space", fuzz::Show(in));
    return;
  }
  FUZZ_CHECK(out.data() >= in.data() && out.data() + out.size() <= in.data() + in.size(),
             "TrimSpace returned text from outside its input", fuzz::Show(in));
  // The subtraction relies on the bounds check above. For two spaces, "a" and one space, begin is
  // 2, head is the two spaces and tail is the last one.
  const std::size_t begin = static_cast<std::size_t>(out.data() - in.data());
  const std::string_view head = in.substr(0, begin), tail = in.substr(begin + out.size());
  FUZZ_CHECK(allWhiteSpace(head) && allWhiteSpace(tail), "TrimSpace removed more than white space",
             fuzz::Show(in) + " -> " + fuzz::Show(out));

  // Size 0 means the text now starts with an invalid byte, which counts as text and is a proper
  // place to stop trimming.
  const fuzz::Char first = fuzz::ReadChar(out);
  FUZZ_CHECK(first.size == 0 || !fuzz::WhiteSpace(first.value), "TrimSpace left white space in front",
             fuzz::Show(in) + " -> " + fuzz::Show(out));
  // The last character, found by walking forward as a reader would.
  fuzz::Char last{0, 0};
  // An invalid byte is stepped over singly, so the walk always advances. If the text ends in one,
  // last.size is 0 and the check below accepts it.
  for (std::size_t i = 0; i < out.size();) {
    last = fuzz::ReadChar(out.substr(i));
    i += last.size ? last.size : 1;
  }
  FUZZ_CHECK(last.size == 0 || !fuzz::WhiteSpace(last.value), "TrimSpace left white space at the end",
             fuzz::Show(in) + " -> " + fuzz::Show(out));
}

// Upper-case digits are refused, so unquote accepts escapes in lower-case hex only.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted form back. Every escape Quote writes names its bytes or
// character exactly, so reading back must give the original bytes.
bool unquote(std::string_view q, std::string& out) {
  // The size test comes first because a lone quote is both front and back of its text.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < q.size();) {
    const char c = q[i];
    // A quote inside the text has to be escaped; a bare one would have ended it early.
    if (c == '"') return false;
    if (c != '\\') {
      // Multi-byte characters pass through byte by byte, since their bytes are all 0x80 or above
      // and cannot be taken for a quote or backslash.
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return false;
    const char e = q[i + 1];
    i += 2;
    // Here continue moves on to the next turn of the for loop, with i already past both bytes.
    // Only escapes that carry hex digits leave the switch.
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      default: break;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > q.size()) return false;
    // Eight hex digits fill exactly 32 bits, so v cannot overflow.
    char32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = hexDigit(q[i + k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<char32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      // PutChar encodes whatever it is given, so surrogates and values past the Unicode range are
      // turned away here.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      fuzz::PutChar(out, v);
    }
  }
  return true;
}

void checkQuote(std::string_view in) {
  const std::string q = unicode::Quote(in);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', "Quote is not in double quotes",
             fuzz::Show(in) + " -> " + fuzz::Show(q));
  for (const char ch : q) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
    // 0x20.
    const auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F, "Quote let a control byte through", fuzz::Show(in) + " -> " + fuzz::Show(q));
  }
  FUZZ_CHECK(fuzz::ValidUTF8(q), "Quote wrote invalid UTF-8", fuzz::Show(in) + " -> " + fuzz::Show(q));
  // C1 controls are as unprintable as C0 ones.
  for (std::size_t i = 0; i < q.size();) {
    // The byte loop above cannot see these: U+0085 is written C2 85, and both bytes pass it. The
    // step by c.size needs the UTF-8 check to have passed, as a size of 0 would never end.
    const fuzz::Char c = fuzz::ReadChar(std::string_view(q).substr(i));
    FUZZ_CHECK(!(c.value >= 0x80 && c.value <= 0x9F), "Quote let a C1 control through",
               fuzz::Show(in) + " -> " + fuzz::Show(q));
    i += c.size;
  }
  std::string back;
  FUZZ_CHECK(unquote(q, back), "Quote wrote something that does not read back",
             fuzz::Show(in) + " -> " + fuzz::Show(q));
  // Compared as bytes, so invalid UTF-8 in the input has to survive quoting too.
  FUZZ_CHECK(back == in, "Quote lost information", fuzz::Show(in) + " -> " + fuzz::Show(q) + " -> " + fuzz::Show(back));
}

void checkToValid(std::string_view in) {
  const std::string out = unicode::ToValid(in);
  FUZZ_CHECK(fuzz::ValidUTF8(out), "ToValid wrote invalid UTF-8", fuzz::Show(in) + " -> " + fuzz::Show(out));
  // For invalid input only the validity of the result is checked, not how the bad bytes were
  // replaced.
  if (fuzz::ValidUTF8(in))
    FUZZ_CHECK(out == in, "ToValid changed valid text", fuzz::Show(in) + " -> " + fuzz::Show(out));
}

void checkFeedLabel(const std::string& in) {
  const std::string out = kivuro::FeedLabel(in);
  if (!in.starts_with("odpt.Operator:")) {
    FUZZ_CHECK(out == in, "FeedLabel changed a name that is not an operator's",
               fuzz::Show(in) + " -> " + fuzz::Show(out));
  }
  // This holds for operator names as well, where the label may differ from the input: shortening
  // must not cut a character in half.
  if (fuzz::ValidUTF8(in)) {
    FUZZ_CHECK(fuzz::ValidUTF8(out), "FeedLabel broke valid UTF-8", fuzz::Show(in) + " -> " + fuzz::Show(out));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libFuzzer's buffer is exactly the input's size, so ASan sees a read past
  // its end; a std::string would hide one byte of it behind its terminator.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkTrim(text);
  checkQuote(text);
  checkToValid(text);
  // FeedLabel gets a copy in a std::string, so only the three checks above run on the exact
  // buffer.
  checkFeedLabel(std::string(text));
  return 0;
}
