#include "mcp/value.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "json/scanner.hpp"
#include "json/writer.hpp"

namespace mcp {

Value::~Value() {
  if (items_.empty()) return;
  std::vector<Value> pending = std::move(items_);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    for (Value& child : v.items_) pending.push_back(std::move(child));
    v.items_.clear();
  }
}

Value::Value(const Value& other) {
  // Each node is copied without its children, which are sized at once (so
  // the pointers into them stay put) and copied in their turn.
  std::vector<std::pair<const Value*, Value*>> todo{{&other, this}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    to->kind_ = from->kind_;
    to->bool_ = from->bool_;
    to->text_ = from->text_;
    to->keys_ = from->keys_;
    to->items_.resize(from->items_.size());
    for (std::size_t i = 0; i < from->items_.size(); ++i) todo.emplace_back(&from->items_[i], &to->items_[i]);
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
  Value v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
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
  if (kind_ != Kind::Object) return nullptr;
  for (std::size_t i = keys_.size(); i-- > 0;) {
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}

Value& Value::Set(std::string key, Value v) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      items_[i] = std::move(v);
      return *this;
    }
  }
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
  return *this;
}

Value& Value::Append(std::string key, Value v) {
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
  return *this;
}

void Value::Deduplicate() {
  if (keys_.size() < 2) return;
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(keys_.size());
  std::vector<bool> repeated(keys_.size());
  bool any = false;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    auto [at, fresh] = first.try_emplace(keys_[i], i);
    if (fresh) continue;
    items_[at->second] = std::move(items_[i]);
    repeated[i] = true;
    any = true;
  }
  if (!any) return;
  std::size_t to = 0;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (repeated[i]) continue;
    if (to != i) {
      keys_[to] = std::move(keys_[i]);
      items_[to] = std::move(items_[i]);
    }
    ++to;
  }
  keys_.resize(to);
  items_.resize(to);
}

Value& Value::Push(Value v) {
  items_.push_back(std::move(v));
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
      if (i == c->items_.size()) {
        out += c->kind_ == Kind::Object ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (i) out += ',';
      if (c->kind_ == Kind::Object) {
        json::AppendString(out, c->keys_[i]);
        out += ':';
      }
      v = &c->items_[i++];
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
        if (x->items_.size() != y->items_.size()) return false;
        for (std::size_t i = 0; i < x->items_.size(); ++i) todo.emplace_back(&x->items_[i], &y->items_[i]);
        break;
      case Value::Kind::Object:
        // Members in any order, as JSON objects compare.
        if (x->items_.size() != y->items_.size()) return false;
        for (std::size_t i = 0; i < x->items_.size(); ++i) {
          const Value* other = y->Find(x->keys_[i]);
          if (!other) return false;
          todo.emplace_back(&x->items_[i], other);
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

namespace {

// Builds the value from the scanner's events with an explicit stack of the
// open arrays and objects.
struct Builder {
  std::vector<Value> open;  // open containers, innermost last
  std::vector<std::string> pendingKeys;
  std::string key;
  bool haveKey = false;
  Value root;
  bool done = false;

  void add(Value v) {
    if (open.empty()) {
      root = std::move(v);
      done = true;
      return;
    }
    Value& top = open.back();
    if (top.kind() == Value::Kind::Object) {
      // No search for the same key here, which would make a long object
      // quadratic: repeated keys are settled once it ends.
      top.Append(std::move(key), std::move(v));
      haveKey = false;
    } else {
      top.Push(std::move(v));
    }
  }
  void begin(Value container) {
    pendingKeys.push_back(haveKey ? std::move(key) : std::string());
    haveKey = false;
    open.push_back(std::move(container));
  }
  void end() {
    Value v = std::move(open.back());
    if (v.kind() == Value::Kind::Object) v.Deduplicate();
    open.pop_back();
    key = std::move(pendingKeys.back());
    pendingKeys.pop_back();
    add(std::move(v));
  }

  bool on_object_begin() {
    begin(Value::Object());
    return true;
  }
  bool on_array_begin() {
    begin(Value::Array());
    return true;
  }
  void on_object_end() { end(); }
  void on_array_end() { end(); }
  bool on_key(std::string_view k) {
    key.assign(k);
    haveKey = true;
    return true;
  }
  void on_string(std::string_view s) { add(Value::String(std::string(s))); }
  void on_number(std::string_view n) { add(Value::NumberText(std::string(n))); }
  void on_bool(bool b) { add(Value::Bool(b)); }
  void on_null() { add(Value()); }
};

}  // namespace

std::pair<Value, errors::Error> Parse(std::string_view text) {
  Builder b;
  json::Scanner<Builder> scanner(b);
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
  return {std::move(b.root), {}};
}

}  // namespace mcp
