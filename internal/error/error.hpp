// The error value every operation returns beside its result. Nothing in the
// library throws across its interface: callers test the error first, and the
// compiler refuses a call that drops it (nodiscard, an error in our build).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace errors {

class [[nodiscard]] Error {
 public:
  // A piece of the text, and whether it came from outside the program (a
  // service's reason phrase or body) rather than from its own words.
  struct Part {
    std::string_view text;
    bool received;
  };

  Error() = default;
  static Error New(std::string text) { return Error(std::move(text)); }

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  // Extends the text with the program's own words.
  Error& Append(std::string_view own) {
    text_.append(own);
    return *this;
  }
  // Extends the text with words received from outside, which a terminal
  // must not take as its own controls.
  Error& AppendReceived(std::string_view received) {
    if (!received.empty()) received_.push_back({text_.size(), received.size()});
    text_.append(received);
    return *this;
  }

  // The text in order, split where received words begin and end.
  std::vector<Part> Parts() const {
    std::vector<Part> parts;
    std::size_t at = 0;
    for (const auto& [start, size] : received_) {
      if (start > at) parts.push_back({std::string_view(text_).substr(at, start - at), false});
      parts.push_back({std::string_view(text_).substr(start, size), true});
      at = start + size;
    }
    if (at < text_.size()) parts.push_back({std::string_view(text_).substr(at), false});
    return parts;
  }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  bool failed_ = false;
  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> received_;  // offset and size in text_
};

}  // namespace errors
