#include "mcp/value.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numeric>

#include "json/scanner.hpp"
#include "json/writer.hpp"

namespace mcp {
namespace {

const std::string& noText() {
  static const std::string none;
  return none;
}

}  // namespace

const std::string& Value::text() const { return holdsText() ? text_ : noText(); }

const std::vector<Value>& Value::items() const {
  static const std::vector<Value> none;
  return !holdsText() && container_ ? container_->items : none;
}

const std::vector<std::string>& Value::keys() const {
  static const std::vector<std::string> none;
  return !holdsText() && container_ ? container_->keys : none;
}

Value::Container& Value::container() {
  if (!container_) container_ = new Container;
  return *container_;
}

void Value::clear() noexcept {
  if (holdsText()) {
    text_.~basic_string();
  } else if (container_) {
    // The containers below are taken out of their values and listed through
    // themselves, so that freeing a tree of any depth needs neither
    // recursion nor memory.
    Container* pending = container_;
    while (pending) {
      Container* c = pending;
      pending = c->nextFreed;
      for (Value& v : c->items) {
        if (!v.holdsText() && v.container_) {
          v.container_->nextFreed = pending;
          pending = v.container_;
          v.container_ = nullptr;
        }
      }
      delete c;
    }
  }
  container_ = nullptr;
  kind_ = Kind::Null;
  bool_ = false;
}

void Value::take(Value& other) noexcept {
  if (other.holdsText()) {
    new (&text_) std::string(std::move(other.text_));
  } else {
    container_ = other.container_;
    other.container_ = nullptr;
  }
  kind_ = other.kind_;
  bool_ = other.bool_;
}

Value::~Value() { clear(); }

Value::Value(Value&& other) noexcept : container_(nullptr) { take(other); }

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // other may be a part of this value: it is taken out before this is
    // freed.
    Value taken(std::move(other));
    clear();
    take(taken);
  }
  return *this;
}

Value::Value(const Value& other) : container_(nullptr) {
  // Each node is copied without its children, which are sized at once (so
  // the pointers into them stay put) and copied in their turn.
  std::vector<std::pair<const Value*, Value*>> todo{{&other, this}};
  try {
    while (!todo.empty()) {
      auto [from, to] = todo.back();
      todo.pop_back();
      // The kind is set once what it says is there, so that a failure
      // halfway leaves a tree that frees cleanly.
      if (from->holdsText()) {
        new (&to->text_) std::string(from->text_);
      } else if (from->container_) {
        to->container_ = new Container;
        to->container_->keys = from->container_->keys;
        to->container_->items.resize(from->container_->items.size());
        for (std::size_t i = 0; i < from->container_->items.size(); ++i) {
          todo.emplace_back(&from->container_->items[i], &to->container_->items[i]);
        }
      }
      to->kind_ = from->kind_;
      to->bool_ = from->bool_;
    }
  } catch (...) {
    clear();
    throw;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Int(std::int64_t n) { return NumberText(std::to_string(n)); }

Value Value::NumberText(std::string text) {
  Value v = String(std::move(text));
  v.kind_ = Kind::Number;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  new (&v.text_) std::string(std::move(s));
  v.kind_ = Kind::String;
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

std::optional<std::int64_t> Value::AsInt() const {
  if (kind_ != Kind::Number) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text_.c_str(), &end, 10);
  if (errno == 0 && end == text_.c_str() + text_.size()) return n;
  // 2.0 and 2e3 are whole numbers too; 2^63 is not in range.
  const double d = std::strtod(text_.c_str(), nullptr);
  if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object || !container_) return nullptr;
  const std::vector<std::string>& k = container_->keys;
  for (std::size_t i = k.size(); i-- > 0;) {
    if (k[i] == key) return &container_->items[i];
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}

Value& Value::Set(std::string key, Value v) {
  if (Value* old = Find(key)) {
    *old = std::move(v);
    return *this;
  }
  return Append(std::move(key), std::move(v));
}

Value& Value::Append(std::string key, Value v) {
  if (kind_ != Kind::Object) return *this;
  Container& c = container();
  c.keys.push_back(std::move(key));
  c.items.push_back(std::move(v));
  return *this;
}

void Value::Deduplicate() {
  if (kind_ != Kind::Object || !container_ || container_->keys.size() < 2) return;
  std::vector<std::string>& keys = container_->keys;
  std::vector<Value>& items = container_->items;
  // The members in the order of their keys, and of their places among
  // equal keys: each run of one key has its first place first and its last
  // value last.
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = keys[a].compare(keys[b]);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<bool> repeated(keys.size());
  bool any = false;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && keys[order[j]] == keys[order[i]]) repeated[order[j++]] = true;
    if (j - i > 1) {
      items[order[i]] = std::move(items[order[j - 1]]);
      any = true;
    }
    i = j;
  }
  if (!any) return;
  std::size_t to = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (repeated[i]) continue;
    if (to != i) {
      keys[to] = std::move(keys[i]);
      items[to] = std::move(items[i]);
    }
    ++to;
  }
  keys.resize(to);
  items.resize(to);
}

Value& Value::Push(Value v) {
  if (kind_ == Kind::Array) container().items.push_back(std::move(v));
  return *this;
}

std::string Value::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

void Value::DumpTo(std::string& out) const {
  // The containers being written, innermost last, with the next member's
  // index.
  std::vector<std::pair<const Value*, std::size_t>> open;
  const Value* v = this;
  for (;;) {
    switch (v->kind_) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v->bool_ ? "true" : "false"; break;
      case Kind::Number: out += v->text_; break;
      case Kind::String: json::AppendString(out, v->text_); break;
      case Kind::Array: out += '['; open.emplace_back(v, 0); break;
      case Kind::Object: out += '{'; open.emplace_back(v, 0); break;
    }
    v = nullptr;
    while (!v && !open.empty()) {
      auto& [c, i] = open.back();
      if (i == c->items().size()) {
        out += c->kind_ == Kind::Object ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (i) out += ',';
      if (c->kind_ == Kind::Object) {
        json::AppendString(out, c->keys()[i]);
        out += ':';
      }
      v = &c->items()[i++];
    }
    if (!v) return;
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Value::Kind::Null: break;
      case Value::Kind::Bool:
        if (x->bool_ != y->bool_) return false;
        break;
      case Value::Kind::String:
        if (x->text_ != y->text_) return false;
        break;
      case Value::Kind::Number:
        if (x->text_ != y->text_ && std::strtod(x->text_.c_str(), nullptr) != std::strtod(y->text_.c_str(), nullptr)) {
          return false;
        }
        break;
      case Value::Kind::Array:
        if (x->items().size() != y->items().size()) return false;
        for (std::size_t i = 0; i < x->items().size(); ++i) todo.emplace_back(&x->items()[i], &y->items()[i]);
        break;
      case Value::Kind::Object:
        // Members in any order, as JSON objects compare.
        if (x->items().size() != y->items().size()) return false;
        for (std::size_t i = 0; i < x->items().size(); ++i) {
          const Value* other = y->Find(x->keys()[i]);
          if (!other) return false;
          todo.emplace_back(&x->items()[i], other);
        }
        break;
    }
  }
  return true;
}

void Compact(std::string& json) {
  std::size_t to = 0;
  bool inString = false, escaped = false;
  for (const char c : json) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    } else if (c == '"') {
      inString = true;
    }
    json[to++] = c;
  }
  json.resize(to);
}

std::size_t MessageBudget(std::size_t messageSize) { return 8 * messageSize + 256 * 1024; }

// Builds the value from the scanner's events. The finished values of the
// open containers wait on one stack, and each container is made at its end,
// of exactly the size it needs: no vector of the tree grows by doubling.
// What the tree and the stacks take is counted as it is asked for, and once
// it would pass the budget nothing more is built (the rest of the text is
// only checked).
struct Value::Builder {
  explicit Builder(std::size_t budget) : budget(budget) {}

  // What a block from the allocator costs beyond its bytes.
  static constexpr std::size_t kBlock = 16;

  std::size_t budget;
  std::size_t held = 0;  // the finished containers' blocks and long texts
  bool over = false;

  struct Open {
    bool object;
    std::size_t values, keys;  // where its members begin on the stacks
  };
  std::vector<Value> values;      // finished values inside the open containers
  std::vector<std::string> keys;  // the keys of the open objects' members
  std::vector<Open> open;
  Value root;

  std::size_t inUse() const {
    return held + values.capacity() * sizeof(Value) + keys.capacity() * sizeof(std::string) +
           open.capacity() * sizeof(Open);
  }
  // Whether extra more bytes fit in the budget now.
  bool fits(std::size_t extra) {
    const std::size_t use = inUse();
    if (use <= budget && extra <= budget - use) return true;
    over = true;
    return false;
  }
  // A text longer than the string's own room takes a block of its own.
  bool holdText(std::size_t size) {
    static const std::size_t inline_ = std::string().capacity();
    if (size <= inline_) return true;
    if (!fits(size + 1 + kBlock)) return false;
    held += size + 1 + kBlock;
    return true;
  }
  // Makes room on a stack for one more, counting the old block and the new
  // one, which both live while it moves.
  template <class T>
  bool room(std::vector<T>& stack) {
    if (stack.size() < stack.capacity()) return true;
    const std::size_t grown = std::max<std::size_t>(16, 2 * stack.capacity());
    if (!fits(grown * sizeof(T) + kBlock)) return false;
    stack.reserve(grown);
    return true;
  }

  void add(Value v) {
    if (open.empty()) {
      root = std::move(v);
    } else if (room(values)) {
      values.push_back(std::move(v));
    }
  }
  bool begin(bool object) {
    if (over || !room(open)) return false;
    open.push_back({object, values.size(), keys.size()});
    return true;
  }
  void end() {
    const Open o = open.back();
    open.pop_back();
    if (over) return;
    Value v = o.object ? Object() : Array();
    const std::size_t n = values.size() - o.values;
    if (n > 0) {
      std::size_t size = sizeof(Container) + kBlock + n * sizeof(Value) + kBlock;
      if (o.object) size += n * sizeof(std::string) + kBlock;
      if (!fits(size)) return;
      held += size;
      v.container_ = new Container;
      v.container_->items.reserve(n);
      std::move(values.begin() + static_cast<std::ptrdiff_t>(o.values), values.end(),
                std::back_inserter(v.container_->items));
      values.resize(o.values);
      if (o.object) {
        v.container_->keys.reserve(n);
        std::move(keys.begin() + static_cast<std::ptrdiff_t>(o.keys), keys.end(),
                  std::back_inserter(v.container_->keys));
        keys.resize(o.keys);
        // No search for the same key while the object was read, which
        // would make a long one quadratic: repeated keys are settled here,
        // with a list of the members' places for a while.
        if (n > 1 && !fits(n * (sizeof(std::size_t) + 1) + 2 * kBlock)) return;
        v.Deduplicate();
      }
    }
    add(std::move(v));
  }

  bool on_object_begin() { return begin(true); }
  bool on_array_begin() { return begin(false); }
  void on_object_end() { end(); }
  void on_array_end() { end(); }
  bool on_key(std::string_view k) {
    if (over || !holdText(k.size()) || !room(keys)) return false;
    keys.emplace_back(k);
    return true;
  }
  void on_string(std::string_view s) {
    if (!over && holdText(s.size())) add(String(std::string(s)));
  }
  void on_number(std::string_view n) {
    if (!over && holdText(n.size())) add(NumberText(std::string(n)));
  }
  void on_bool(bool b) {
    if (!over) add(Bool(b));
  }
  void on_null() {
    if (!over) add(Value());
  }
};

std::pair<Value, errors::Error> Parse(std::string_view text, std::size_t budget) {
  Value::Builder b(budget);
  json::Scanner<Value::Builder> scanner(b);
  if (scanner.Write(text)) scanner.Finish();
  switch (scanner.status()) {
    case json::ScanStatus::Done: break;
    case json::ScanStatus::Failed:
      return {Value(), errors::Error::New(std::string(scanner.message()) + " at offset " +
                                          std::to_string(scanner.offset()))};
    case json::ScanStatus::EndOfInput: return {Value(), errors::Error::New("no JSON value")};
    default: return {Value(), errors::Error::New("unexpected end of JSON input")};
  }
  for (std::size_t i = static_cast<std::size_t>(scanner.end()); i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return {Value(), errors::Error::New("invalid character after the value at offset " + std::to_string(i))};
    }
  }
  if (b.over) return {Value(), errors::Error::New("too many values for a text of its size")};
  return {std::move(b.root), {}};
}

}  // namespace mcp
