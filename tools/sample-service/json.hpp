// A small streaming JSON writer: enough for the service's three answers.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace sample {

class JsonWriter {
 public:
  JsonWriter& BeginObject() { return open('{'); }
  JsonWriter& EndObject() { return close('}'); }
  JsonWriter& BeginArray() { return open('['); }
  JsonWriter& EndArray() { return close(']'); }

  JsonWriter& Key(std::string_view k) {
    separate();
    quote(k);
    out_ += ':';
    afterKey_ = true;
    return *this;
  }
  JsonWriter& String(std::string_view s) {
    separate();
    quote(s);
    return *this;
  }
  JsonWriter& Int(long long v) {
    separate();
    out_ += std::to_string(v);
    return *this;
  }
  // Shortest text that reads back as the same double.
  JsonWriter& Double(double v) {
    separate();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
    return *this;
  }
  JsonWriter& Field(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Field(std::string_view k, long long v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, long v) { return Key(k).Int(v); }
  JsonWriter& Field(std::string_view k, int v) { return Key(k).Int(v); }

  std::string Take() { return std::move(out_); }

 private:
  JsonWriter& open(char c) {
    separate();
    out_ += c;
    first_.push_back(true);
    return *this;
  }
  JsonWriter& close(char c) {
    out_ += c;
    first_.pop_back();
    return *this;
  }
  // A value right after its key needs no comma; any other value after the
  // first one of its container does.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
    }
  }
  void quote(std::string_view s) {
    out_ += '"';
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out_ += buf;
      } else {
        out_ += static_cast<char>(c);  // UTF-8 passes through unchanged
      }
    }
    out_ += '"';
  }

  std::string out_;
  std::vector<bool> first_;
  bool afterKey_ = false;
};

}  // namespace sample
