// The content decoder: a body under one of a few codings, fed whole and in
// pieces, to a consumer that reads all of it and to one that stops early.
// How the body is cut never changes what comes out or how it ends, and a
// consumer that has all it wants never meets a fault that comes after.
//
// Input: one byte choosing the codings, one the piece size, two the byte
// count after which the stopping consumer stops, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/content.hpp"
#include "support.hpp"

namespace {

using Result = http::ContentDecoder::Result;

const std::vector<std::string> kCodings[] = {
    {"gzip"}, {"deflate"}, {"deflate", "gzip"}, {"gzip, gzip"}, {"identity"}, {"X-GZIP"}, {"br"}, {},
};

struct Decoded {
  Result result = Result::Ok;
  std::string out, err;
};

// `stopAt` 0: the consumer reads everything.
Decoded decode(const std::vector<std::string>& fields, std::string_view body, std::size_t piece,
               std::size_t stopAt) {
  http::ContentDecoder d;
  d.Start(fields);
  Decoded r;
  bool stopped = false;
  for (std::size_t at = 0; at < body.size() && r.result == Result::Ok; at += piece) {
    r.result = d.Write(body.substr(at, piece), [&](std::string_view got) {
      if (stopped) fuzz::fail("output handed on after the consumer stopped");
      if (got.empty()) fuzz::fail("an empty piece of output");
      r.out.append(got);
      stopped = stopAt > 0 && r.out.size() >= stopAt;
      return !stopped;
    });
  }
  if (r.result == Result::Failed) r.err = d.Error();
  if ((r.result == Result::Stopped) != stopped) fuzz::fail("Stopped does not match the consumer");
  return r;
}

std::string name(Result r) {
  switch (r) {
    case Result::Ok: return "Ok";
    case Result::Stopped: return "Stopped";
    case Result::Failed: return "Failed";
  }
  return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto& fields = kCodings[data[0] % std::size(kCodings)];
  const std::size_t piece = 1 + data[1] % 16;
  const std::size_t stopAt = data[2] | (std::size_t{data[3]} << 8);
  const std::string_view body(reinterpret_cast<const char*>(data + 4), size - 4);

  const Decoded whole = decode(fields, body, body.size() + 1, 0);
  const Decoded cut = decode(fields, body, piece, 0);
  if (cut.out != whole.out) {
    fuzz::fail("the output depends on how the body is cut", fuzz::Show(whole.out) + "\n" + fuzz::Show(cut.out));
  }
  if (cut.result != whole.result || cut.err != whole.err) {
    fuzz::fail("the ending depends on how the body is cut",
               name(whole.result) + " " + whole.err + "\n" + name(cut.result) + " " + cut.err);
  }

  if (stopAt == 0) return 0;
  const Decoded early = decode(fields, body, piece, stopAt);
  if (whole.out.compare(0, early.out.size(), early.out) != 0) {
    fuzz::fail("a stopping consumer is handed other bytes", fuzz::Show(early.out));
  }
  if (whole.out.size() >= stopAt && early.result != Result::Stopped) {
    fuzz::fail("a fault after what the consumer wanted reached it", name(early.result) + " " + early.err);
  }
  return 0;
}
