// Service answers read into records and written back out. The first byte
// picks the record; the rest is the body as the service would send it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivuro/client.hpp"
#include "support.hpp"

namespace {

// The decoder reports a wrong-typed value and keeps going, or gives up on
// malformed text and empties the record; only the message tells them apart.
bool isTypeError(const errors::Error& err) { return err.text().starts_with("json: cannot unmarshal "); }

template <class R>
void roundTrip(std::string_view body) {
  R first;
  const errors::Error err = kivuro::FromJSON(body, first);
  const std::string written = kivuro::ToJSON(first);
  if (err && !isTypeError(err)) {
    FUZZ_CHECK(written == kivuro::ToJSON(R{}), "malformed input left data in the record",
               "error: " + err.text() + "\nrecord:\n" + written);
    return;
  }

  R second;
  const errors::Error again = kivuro::FromJSON(written, second);
  FUZZ_CHECK(!again, "the written record does not read back without error",
             "error: " + again.text() + "\nwritten:\n" + written);
  const std::string rewritten = kivuro::ToJSON(second);
  FUZZ_CHECK(rewritten == written, "the record changed on its way through JSON",
             "first:\n" + written + "\nsecond:\n" + rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: roundTrip<kivuro::SuggestResponse>(body); break;
    case 1: roundTrip<kivuro::DeparturesResponse>(body); break;
    case 2: roundTrip<kivuro::PlanResponse>(body); break;
  }
  return 0;
}
