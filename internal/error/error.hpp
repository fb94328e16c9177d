// The error value every operation returns beside its result. Nothing in the
// library throws across its interface: callers test the error first, and the
// compiler refuses a call that drops it (nodiscard, an error in our build).
#pragma once

#include <string>
#include <utility>

namespace errors {

class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error New(std::string text) { return Error(std::move(text)); }

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  bool failed_ = false;
  std::string text_;
};

}  // namespace errors
