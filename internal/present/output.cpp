/*
 * Sends laid-out text to standard output, rebuilding it line by line first on a terminal and
 * passing it unchanged otherwise.
 */
#include "present/output.hpp"

#include "sys/process.hpp"
#include "term/term.hpp"

namespace present {

void AppendShownLines(std::string& out, std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    term::AppendShown(out, rest.substr(0, nl));
    // Without a newline, substr(0, npos) took the whole rest, so "a\nb" gains no final newline.
    if (nl == std::string_view::npos) break;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
}

Output Output::Standard() { return {sys::IsTerminal(sys::Stream::Out)}; }

errors::Error Output::Write(std::string_view laidOut) const {
  if (!terminal) return sys::Write(sys::Stream::Out, laidOut);
  std::string shown;
  AppendShownLines(shown, laidOut);
  return sys::Write(sys::Stream::Out, shown);
}

}  // namespace present
