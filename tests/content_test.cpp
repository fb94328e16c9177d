// The content decoder fed as a socket may feed it: whole, or in pieces of
// any size, with a damaged end after the value that the consumer reads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "http/content.hpp"
#include "support/fake_service.hpp"

namespace {

using Result = http::ContentDecoder::Result;

std::string gzip(const std::string& in) { return kt::Compress(in, 15 + 16, Z_BEST_COMPRESSION); }
std::string zlibbed(const std::string& in) { return kt::Compress(in, 15, Z_BEST_COMPRESSION); }
std::string raw(const std::string& in) { return kt::Compress(in, -15, Z_BEST_COMPRESSION); }

// The text with each bit of its first `n` bytes turned over.
std::string damage(std::string s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(~s[i]);
  return s;
}

// The value a consumer reads: long enough that zlib gives it in several
// calls at 1-byte pieces, and repetitive enough that it compresses.
std::string value() {
  std::string v = R"({"stations": [)";
  for (int i = 0; i < 40; ++i) v += (i ? ", " : "") + std::string(R"({"id": "s)") + std::to_string(i) + R"(", "name": "渋谷"})";
  return v + "]}";
}

// One coded body: the part that carries the value, and what follows it (a
// trailer, damaged, or bytes that do not belong).
struct Coding {
  std::string name;
  std::vector<std::string> fields;  // Content-Encoding
  std::string data, after;
  std::string readOnErr;  // when the consumer reads on past the value
};

std::vector<Coding> codings() {
  const std::string v = value();
  const std::string g = gzip(v), z = zlibbed(v);
  const std::string g1 = gzip(v.substr(0, 100)), g2 = gzip(v.substr(100));
  const std::string gz = gzip(zlibbed(v));
  const std::string dataCheck = "Error while processing content unencoding: incorrect data check";
  return {
      // A gzip trailer is the CRC-32, then the length.
      {"gzip, bad CRC", {"gzip"}, g.substr(0, g.size() - 8), damage(g.substr(g.size() - 8), 4), dataCheck},
      {"gzip, bad length", {"x-gzip"}, g.substr(0, g.size() - 4), damage(g.substr(g.size() - 4), 4),
       "Error while processing content unencoding: incorrect length check"},
      {"gzip of two members, bad CRC in the second", {"GZIP"}, g1 + g2.substr(0, g2.size() - 8),
       damage(g2.substr(g2.size() - 8), 4), dataCheck},
      {"zlib deflate, bad Adler-32", {"deflate"}, z.substr(0, z.size() - 4), damage(z.substr(z.size() - 4), 4),
       dataCheck},
      {"raw deflate, bytes after its end", {"Deflate"}, raw(v), "junk",
       "Error while processing content unencoding: data after the end of the deflate stream"},
      {"gzip over deflate, bad CRC", {"deflate", "gzip"}, gz.substr(0, gz.size() - 8),
       damage(gz.substr(gz.size() - 8), 4), dataCheck},
      {"identity, bytes after the value", {"identity"}, v, "junk", ""},
      {"no coding, bytes after the value", {}, v, "junk", ""},
  };
}

// The body in pieces of `size` (0: whole). With `together`, the last piece
// of the data carries what follows it too; otherwise that comes apart, in
// pieces of the same size.
std::vector<std::string> cut(const std::string& data, const std::string& after, std::size_t size, bool together) {
  std::vector<std::string> pieces;
  const auto split = [&](const std::string& s) {
    const std::size_t step = size ? size : s.size();
    for (std::size_t at = 0; at < s.size(); at += step) pieces.push_back(s.substr(at, step));
  };
  split(data);
  if (together) {
    pieces.back() += after;
  } else {
    split(after);
  }
  return pieces;
}

struct Fed {
  Result result = Result::Ok;
  std::string out, err;
  bool calledAfterStop = false;
};

// Feeds the pieces until the decoder stops or fails. The consumer stops on
// the value's last byte unless it reads on.
Fed feed(const Coding& c, const std::vector<std::string>& pieces, bool readOn) {
  const std::size_t want = value().size();
  http::ContentDecoder d;
  d.Start(c.fields);
  Fed f;
  bool stopped = false;
  for (const std::string& piece : pieces) {
    f.result = d.Write(piece, [&](std::string_view got) {
      if (stopped) f.calledAfterStop = true;
      f.out.append(got);
      stopped = !readOn && f.out.size() >= want;
      return !stopped;
    });
    if (f.result != Result::Ok) break;
  }
  if (f.result == Result::Failed) f.err = d.Error();
  return f;
}

std::string show(Result r) {
  switch (r) {
    case Result::Ok: return "Ok";
    case Result::Stopped: return "Stopped";
    case Result::Failed: return "Failed";
  }
  return "?";
}

// A fault after the value never reaches a consumer that has it all, however
// the bytes are cut; one that reads on meets it.
TEST(ContentDecoder, FaultAfterTheValue) {
  const std::string v = value();
  for (const Coding& c : codings()) {
    for (const std::size_t size : {0, 1, 2, 7}) {
      for (const bool together : {true, false}) {
        const std::string name = c.name + ", pieces of " + (size ? std::to_string(size) : "all") +
                                 (together ? ", fault in the last piece" : ", fault in a later piece");
        const auto pieces = cut(c.data, c.after, size, together);

        const Fed stops = feed(c, pieces, false);
        EXPECT_EQ(show(stops.result), "Stopped") << name << ": " << stops.err;
        EXPECT_TRUE(stops.out.starts_with(v)) << name << ": " << stops.out.size() << " bytes out";
        EXPECT_FALSE(stops.calledAfterStop) << name;

        const Fed reads = feed(c, pieces, true);
        EXPECT_TRUE(reads.out.starts_with(v)) << name << ", read on: " << reads.out.size() << " bytes out";
        EXPECT_EQ(show(reads.result), c.readOnErr.empty() ? "Ok" : "Failed") << name << ", read on";
        EXPECT_EQ(reads.err, c.readOnErr) << name << ", read on";
      }
    }
  }
}

// Whole bodies, well formed and not, as a consumer that reads everything
// sees them.
TEST(ContentDecoder, WholeBodies) {
  const std::string v = value();
  const std::string g = gzip(v);
  // Bytes that do not compress, more of them than the decoder keeps while
  // it cannot yet tell raw deflate from zlib's.
  std::string noise(200 * 1024, '\0');
  unsigned state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
  const struct {
    std::string name;
    std::vector<std::string> fields;
    std::string body;
    std::string wantOut, wantErr;
  } cases[] = {
      {"gzip", {"gzip"}, g, v, ""},
      {"gzip, names listed in one field", {" identity , gzip "}, g, v, ""},
      {"an empty field is no coding", {"", "gzip"}, g, v, ""},
      {"raw deflate of nothing", {"deflate"}, raw(""), "", ""},
      {"raw deflate, more than is kept before the first output", {"deflate"}, raw(noise), noise, ""},
      {"not gzip", {"gzip"}, v, "", "Error while processing content unencoding: incorrect header check"},
      {"unknown coding", {"br"}, v, "",
       "Unrecognized content encoding type. libcurl understands deflate, gzip content encodings."},
      {"unknown beside a known one", {"gzip, compress"}, g, "",
       "Unrecognized content encoding type. libcurl understands deflate, gzip content encodings."},
      {"bytes after a gzip member that are not one", {"gzip"}, g + "junk", v,
       "Error while processing content unencoding: incorrect header check"},
  };
  for (const auto& c : cases) {
    for (const std::size_t size : {0, 1, 7}) {
      http::ContentDecoder d;
      d.Start(c.fields);
      std::string out;
      Result r = Result::Ok;
      for (const std::string& piece : cut(c.body, "", size, false)) {
        r = d.Write(piece, [&](std::string_view got) {
          out.append(got);
          return true;
        });
        if (r != Result::Ok) break;
      }
      const std::string name = c.name + ", pieces of " + (size ? std::to_string(size) : "all");
      EXPECT_EQ(out, c.wantOut) << name;
      EXPECT_EQ(r == Result::Failed ? d.Error() : "", c.wantErr) << name;
    }
  }
}

}  // namespace
