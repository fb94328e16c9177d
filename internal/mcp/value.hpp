// JSON values of any shape, for the messages of the protocol: read with the
// project's own scanner and written compactly on one line, as a message on a
// newline-delimited stream must be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace mcp {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  // Copying, writing, comparing and freeing walk the tree with a loop, not
  // by recursion: a client may nest values as deep as the scanner allows,
  // and a worker's stack is small.
  Value() noexcept : container_(nullptr) {}
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Bool(bool b);
  static Value Int(std::int64_t n);
  // A number as JSON writes it; the caller vouches that it is one.
  static Value NumberText(std::string text);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool boolean() const { return bool_; }
  // The text of a string, or a number as it was written; empty for any
  // other kind.
  const std::string& text() const;
  // A number that is a whole value within the 64-bit range (2 and 2.0 are,
  // 2.5 and 1e30 are not).
  std::optional<std::int64_t> AsInt() const;

  // Arrays and objects: their elements, or their members' values in order.
  const std::vector<Value>& items() const;
  // Objects: the members' keys, beside items().
  const std::vector<std::string>& keys() const;

  // Objects: the value under key (the last one when a key comes twice), or
  // nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Objects: adds a member (replacing one with the same key) and returns
  // *this, so literals read as a chain. Does nothing to another kind.
  Value& Set(std::string key, Value v);
  // Objects: adds a member without looking for one with the same key, which
  // Find then no longer sees.
  Value& Append(std::string key, Value v);
  // Objects: a key given more than once keeps its last value, in the place
  // of its first, as a chain of Set calls would leave it.
  void Deduplicate();
  // Arrays: adds an element. Does nothing to another kind.
  Value& Push(Value v);

  // Compact JSON text on one line: no white space, and the writer's escaping
  // (control characters, <, >, &, U+2028/U+2029; invalid UTF-8 as U+FFFD).
  std::string Dump() const;
  void DumpTo(std::string& out) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Builder;
  friend std::pair<Value, errors::Error> Parse(std::string_view text, std::size_t budget);
  // The members of an object (keys beside items) or the elements of an
  // array, held apart: a scalar, which most values of a message are, then
  // costs only the size of a string.
  struct Container {
    std::vector<std::string> keys;  // objects only
    std::vector<Value> items;
    Container* nextFreed = nullptr;  // while a tree is freed: the list of containers still to free
  };
  bool holdsText() const { return kind_ == Kind::Number || kind_ == Kind::String; }
  Container& container();  // made when first needed
  // Frees what the value holds and leaves it null.
  void clear() noexcept;
  // Takes what other holds into this null value; other keeps its kind,
  // empty.
  void take(Value& other) noexcept;

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  // Which member is alive follows from kind_: text_ for a number or a
  // string, container_ (nullptr while empty) for anything else.
  union {
    std::string text_;
    Container* container_;
  };
};

// What the values read from a message may cost at most: eight times its
// size, and 256 KiB more whatever its size, so that a message of a few
// kilobytes is read however densely it is written.
std::size_t MessageBudget(std::size_t messageSize);

// Removes the white space outside the strings of a JSON text, in place:
// for a text this program's own writer made, the result is what Parse and
// Dump of it would give.
void Compact(std::string& json);

// Reads one JSON text (white space around it allowed, nothing else).
// Nesting is bounded by the scanner's limit, and the memory that the values
// take (held and in the making, as the allocator is asked for it) by budget:
// a text whose values need more is refused whole. Invalid UTF-8 is not
// looked at here: the caller checks the text first if it must.
[[nodiscard]] std::pair<Value, errors::Error> Parse(std::string_view text,
                                                    std::size_t budget = static_cast<std::size_t>(-1));

}  // namespace mcp
