// JSON output: two-space indentation, one member or element per line, and
// text escaped so the output is safe to embed in HTML (<, >, & escaped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/schema.hpp"

namespace json {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Double(double v);
  void Null();

  std::string& Text() { return out_; }

 private:
  void beforeValue();
  void newline(std::size_t depth);

  struct Level {
    bool object;
    std::size_t count;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// The string as a JSON literal: quote, backslash and control characters
// escaped (\b \f \n \r \t, else \u00xx), <, > and & as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, and each invalid UTF-8 byte written as \ufffd.
void AppendString(std::string& out, std::string_view s);

// The shortest text that reads back as the same double: plain decimal for
// magnitudes in [1e-6, 1e21), exponent form otherwise (1e-7, 1e+21).
void AppendDouble(std::string& out, double v);

// Writes a record by its field table.
void WriteRecord(Writer& w, const RecordDesc& desc, const void* record);

}  // namespace json
