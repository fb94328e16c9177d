// Streams the first JSON value of a body into a record while the bytes
// arrive, so a large body is never held whole. Keys match a field's key
// exactly or, failing that, ignoring letter case; unknown keys are skipped at
// any depth. A value of the wrong type leaves its field empty, decoding goes
// on, and the first such mismatch is the result. Malformed input empties the
// record. Invalid UTF-8 inside strings becomes U+FFFD.
#pragma once

#include <memory>
#include <string_view>

#include "error/error.hpp"
#include "json/schema.hpp"

namespace json {

class RecordDecoder {
 public:
  RecordDecoder(const RecordDesc& desc, void* record);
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
