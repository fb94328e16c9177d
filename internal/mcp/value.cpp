#include "mcp/value.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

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

Value& Value::Push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

std::string Value::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

// Recursive: only the program's own values are written, never a client's
// arbitrarily deep one.
void Value::DumpTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Number: out += text_; break;
    case Kind::String: json::AppendString(out, text_); break;
    case Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        items_[i].DumpTo(out);
      }
      out += ']';
      break;
    case Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        json::AppendString(out, keys_[i]);
        out += ':';
        items_[i].DumpTo(out);
      }
      out += '}';
      break;
  }
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.bool_ == b.bool_;
    case Value::Kind::String: return a.text_ == b.text_;
    case Value::Kind::Number:
      return a.text_ == b.text_ || std::strtod(a.text_.c_str(), nullptr) == std::strtod(b.text_.c_str(), nullptr);
    case Value::Kind::Array: return a.items_ == b.items_;
    case Value::Kind::Object:
      // Members in any order, as JSON objects compare.
      if (a.items_.size() != b.items_.size()) return false;
      for (std::size_t i = 0; i < a.items_.size(); ++i) {
        const Value* other = b.Find(a.keys_[i]);
        if (!other || !(*other == a.items_[i])) return false;
      }
      return true;
  }
  return false;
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
      top.Set(std::move(key), std::move(v));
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
