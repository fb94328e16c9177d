/*
 * Builds contexts as a chain of shared states, each holding its parent, and answers questions by
 * walking from a state up to the root. Cancelling marks one state, and its descendants find the
 * mark on their next walk.
 */
#include "context/context.hpp"

namespace context {

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->deadline = deadline;
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

// Relaxed order is enough because the flag publishes no other data.
void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_relaxed); }

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    // A child cannot outlast its parent: a later deadline of its own loses here.
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

std::string_view Context::Err() const {
  // Cancellation is looked for first, so it wins over a deadline that has also passed.
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->cancelled.load(std::memory_order_relaxed)) return "context canceled";
  }
  if (auto d = Deadline(); d && Clock::now() >= *d) return "context deadline exceeded";
  return {};
}

}  // namespace context
