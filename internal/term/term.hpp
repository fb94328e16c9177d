// The program's output streams. Each is a buffered byte sink that knows
// whether a terminal (a console on Windows) reads it. Text that the program
// received from the service goes in through Received: on a terminal its
// control characters, its invisible bidirectional and line-separating marks
// and its broken UTF-8 are shown as U+FFFD, so a name cannot move the cursor,
// retitle the window, forge a line or make a line read otherwise than its
// bytes; into a pipe or a file every byte passes unchanged, and nothing is
// looked at.
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "sys/process.hpp"

namespace term {

// Appends text with every control character (U+0000-U+001F, U+007F-U+009F,
// tabs and newlines included), every bidirectional control (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069), the separators U+2028 and U+2029,
// and every byte that is not valid UTF-8 replaced by U+FFFD.
void AppendShown(std::string& out, std::string_view text);

class Sink {
 public:
  explicit Sink(sys::Stream stream);
  // Writes what is still held; a failure at this point is not reported.
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool Terminal() const { return terminal_; }

  // The program's own words and layout: tabs, newlines, labels.
  void Own(std::string_view text) {
    buf_.append(text);
    if (buf_.size() >= kFlushAt) (void)Flush();
  }
  // Text as the service sent it.
  void Received(std::string_view text) {
    if (terminal_) {
      AppendShown(buf_, text);
    } else {
      buf_.append(text);
    }
    if (buf_.size() >= kFlushAt) (void)Flush();
  }
  // Sends what is held. After a failed write the stream has a hole, so
  // nothing more is written and every later Flush reports that failure.
  [[nodiscard]] errors::Error Flush();

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  sys::Stream stream_;
  bool terminal_;
  std::string buf_;
  errors::Error failed_;
};

}  // namespace term
