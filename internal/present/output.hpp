// Standard output for text the program laid out itself (a board's lines,
// JSON) with received text inside it, in as few writes as the caller makes.
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace present {

// Appends laid-out text as a terminal is to show it: each line as received
// text (control characters and broken UTF-8 as U+FFFD), the newlines kept.
// Only for text whose every newline is the layout's own, as in JSON, whose
// strings have every control character escaped.
void AppendShownLines(std::string& out, std::string_view text);

// Standard output as term::Sink treats it: on a terminal, the received text
// inside the layout is shown safely.
struct Output {
  bool terminal;

  static Output Standard();
  // Writes the text at once; the error is the write's.
  [[nodiscard]] errors::Error Write(std::string_view laidOut) const;
};

}  // namespace present
