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

// The shortest digits that read back as the same double, placed as
// ECMAScript's Number-to-String does: plain decimal for magnitudes in
// [1e-6, 1e21), the digits followed by zeros up to the point when there are
// fewer digits than the integer part has (1.2345678901234568e20 as
// 123456789012345680000), exponent form otherwise (1e-7, 1.5e+21). Zero keeps
// its sign (-0).
void AppendDouble(std::string& out, double v);

// Writes a record by its field table.
void WriteRecord(Writer& w, const RecordDesc& desc, const void* record);

}  // namespace json
