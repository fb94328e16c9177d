// A cancellation signal with an optional deadline, handed to every request.
// Copies share one state, so cancelling any copy cancels them all, and a
// derived context is done when its parent is.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace context {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // Never cancelled, no deadline.
  static Context Background();
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Safe to call from another thread.
  void Cancel() const;

  // The earliest deadline of this context and its parents.
  std::optional<Clock::time_point> Deadline() const;
  // Asked on every progress callback of a transfer, so neither this nor
  // Err takes memory.
  bool Done() const { return !Err().empty(); }
  // "context canceled", "context deadline exceeded", or empty while live.
  std::string_view Err() const;

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::optional<Clock::time_point> deadline;
    std::atomic<bool> cancelled{false};
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace context
