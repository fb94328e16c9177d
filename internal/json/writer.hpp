// JSON output: two-space indentation, one member or element per line, and
// text escaped so the output is safe to embed in HTML (<, >, & escaped).
#pragma once

#include <cstdint>
#include <span>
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
  void Bool(bool v);
  void Null();

  // A writer whose output continues an array nested depth levels deep (the
  // array counted; 2 for a list in the outermost object) that already holds
  // count values: its text is what would be written there next.
  static Writer InArray(std::size_t depth, std::size_t count);
  // In the current array, stands for count values written elsewhere.
  void Held(std::size_t count) { stack_.back().count += count; }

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

// Writes one record of a flat type (text and number fields only) as an
// element of an array at the given depth, exactly as a Writer would, from
// pieces of text made once: for the many elements of a long list.
class ElementWriter {
 public:
  ElementWriter(const RecordDesc& desc, std::size_t depth);
  // False for a record with nested records or lists, which a Writer writes.
  bool Flat() const { return flat_; }
  void Write(std::string& out, const void* record, bool first) const;
  // The same for a record kept in another form: one value per field, in the
  // order of the table (text for text fields, number or real for numbers).
  struct Value {
    std::string_view text;
    std::int64_t number = 0;
    double real = 0;
  };
  void Write(std::string& out, std::span<const Value> values, bool first) const;

  // For output straight into a buffer: the most bytes that PutValid writes
  // for these values, and PutValid, which writes them at p and returns
  // their end. Its texts must be valid UTF-8, as every text that the
  // decoder reads into a record is (it replaces what is not), so only the
  // characters that JSON or HTML needs escaped are looked for; and the
  // kReadPast bytes after each text must be readable, as they are read
  // (not used) with it.
  static constexpr std::size_t kReadPast = 16;
  std::size_t Most(std::span<const Value> values) const;
  char* PutValid(char* p, std::span<const Value> values, bool first) const;

 private:
  template <bool Valid, class ValueOf>
  char* put(char* p, bool first, ValueOf valueOf) const;
  struct Piece {
    const FieldDesc* field;
    std::string key;  // a comma, the newline and indentation, key, ": " (and a text's quote)
    std::size_t size;  // of the key; the string holds at least kKeyCopy bytes
  };
  // Each key is copied as this many bytes where it is no longer (one
  // fixed-size copy), the bytes past it overwritten by what follows.
  static constexpr std::size_t kKeyCopy = 32;
  const RecordDesc* desc_;
  bool flat_ = true;
  std::string open_;   // a comma, the newline and indentation, "{"
  std::string close_;  // the newline and indentation, "}"
  std::size_t openSize_ = 0, closeSize_ = 0;  // of the text in open_ and close_
  std::vector<Piece> pieces_;
  std::size_t fixedMost_ = 0;  // Most without the texts
};

// A list field of a record whose elements' text was written elsewhere, with
// a Writer from Writer::InArray(2, 0) or an ElementWriter of depth 2:
// WriteRecord then writes the text that goes before them and after them,
// split at `at`.
struct HeldList {
  const FieldDesc* field;
  std::size_t count;
  std::size_t at = 0;  // set by WriteRecord when the list is present
};
void WriteRecord(Writer& w, const RecordDesc& desc, const void* record, HeldList& held);

}  // namespace json
