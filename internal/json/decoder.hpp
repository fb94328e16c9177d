// Streams the first JSON value of a body into a record while the bytes
// arrive, so a large body is never held whole. Keys match a field's key
// exactly or, failing that, ignoring letter case; unknown keys are skipped at
// any depth. A value of the wrong type leaves its field empty, decoding goes
// on, and the first such mismatch is the result. Malformed input empties the
// record. Invalid UTF-8 inside strings becomes U+FFFD.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "json/schema.hpp"

namespace json {

// Takes the elements of one list field of the root record one at a time, as
// each is complete, instead of the list keeping them: the list is left
// present and empty (absent for null), so memory does not grow with it. Each
// element is read into scratch, emptied before each one (its text keeps its
// capacity); take must not keep pointers into it. A null or mismatched
// element is handed over empty, as the list would have kept it. When the key
// comes again (its value replaces the list) restart is called: what was
// taken before no longer counts. When decoding fails, nothing taken counts.
struct ListSink {
  const FieldDesc* field = nullptr;  // a List field of the root record's table
  void* scratch = nullptr;           // a record of the list's element type
  std::function<void(const void* element)> take;
  std::function<void()> restart;
};

class RecordDecoder {
 public:
  RecordDecoder(const RecordDesc& desc, void* record);
  RecordDecoder(const RecordDesc& desc, void* record, ListSink sink);
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  // Feeds the next piece of input. Returns false once no more input is
  // wanted: the first value is complete, or the input is malformed.
  bool Write(std::string_view chunk);
  // Marks the end of input and returns the outcome.
  errors::Error Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a whole body at once.
errors::Error Decode(std::string_view body, const RecordDesc& desc, void* record);

}  // namespace json
