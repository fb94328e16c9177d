#include "term/term.hpp"

#include "unicode/utf8.hpp"

namespace term {

namespace {

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Invisible marks that change how a line reads without showing themselves:
// the bidirectional controls (a name could reverse the text after it) and
// the line and paragraph separators (a name could seem to end its line).
bool isInvisibleFormat(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0x2028 || r == 0x2029;
}

}  // namespace

void AppendShown(std::string& out, std::string_view text) {
  static constexpr std::string_view kShown = "\xEF\xBF\xBD";  // U+FFFD
  while (!text.empty()) {
    // Runs of plain printable ASCII, the bulk of most text, are copied whole.
    std::size_t plain = 0;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F) ++plain;
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const unicode::Rune r = unicode::DecodeRune(text);
    if (!r.valid() || isControl(r.value) || isInvisibleFormat(r.value)) {
      out.append(kShown);
    } else {
      out.append(text.substr(0, static_cast<std::size_t>(r.size)));
    }
    text.remove_prefix(static_cast<std::size_t>(r.size));
  }
}

Sink::Sink(sys::Stream stream) : stream_(stream), terminal_(sys::IsTerminal(stream)) {}

Sink::~Sink() { (void)Flush(); }

errors::Error Sink::Flush() {
  if (!failed_ && !buf_.empty()) failed_ = sys::Write(stream_, buf_);
  buf_.clear();
  return failed_;
}

}  // namespace term
