#include "http/content.hpp"

#include <zlib.h>

namespace http {

struct ContentDecoder::Stage {
  enum class Kind { Gzip, Deflate } kind;
  z_stream z{};
  bool ready = false;
  // A deflate body may come without zlib's wrapper, which shows only as an
  // error before any output; until then, every byte given is kept, so that
  // the raw reading starts from the body's first byte and not from the piece
  // at hand.
  bool mayBeRaw = false;
  std::string given;
  bool memberEnd = false;  // a gzip member or the deflate stream has ended
  // Output in pieces of this size: large enough that a big body costs few
  // calls downstream, and on the heap, since stages nest.
  std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024);

  explicit Stage(Kind k) : kind(k), mayBeRaw(k == Kind::Deflate) {}
  ~Stage() {
    if (ready) inflateEnd(&z);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  bool init(int windowBits) {
    if (ready) inflateEnd(&z);
    z = z_stream{};
    ready = inflateInit2(&z, windowBits) == Z_OK;
    return ready;
  }
  void settle() {
    mayBeRaw = false;
    std::string().swap(given);
  }
};

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string zlibError(const z_stream& z) {
  return std::string("Error while processing content unencoding: ") +
         (z.msg ? z.msg : "Unknown failure within decompression software.");
}

}  // namespace

ContentDecoder::ContentDecoder() = default;
ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::Start(const std::vector<std::string>& fields) {
  stages_.clear();
  unknown_ = false;
  error_.clear();
  std::vector<Stage::Kind> applied;
  for (const std::string& field : fields) {
    std::string_view list = field;
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view name = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r')) name.remove_suffix(1);
      if (name.empty()) continue;
      const std::string n = lower(name);
      if (n == "gzip" || n == "x-gzip") {
        applied.push_back(Stage::Kind::Gzip);
      } else if (n == "deflate") {
        applied.push_back(Stage::Kind::Deflate);
      } else if (n != "identity" && n != "none") {
        unknown_ = true;
      }
    }
  }
  for (auto k = applied.rbegin(); k != applied.rend(); ++k) {
    auto stage = std::make_unique<Stage>(*k);
    // gzip alone (16), or zlib's wrapper for deflate (see feed for raw).
    stage->init(*k == Stage::Kind::Gzip ? 16 + MAX_WBITS : MAX_WBITS);
    stages_.push_back(std::move(stage));
  }
}

ContentDecoder::Result ContentDecoder::Write(std::string_view in, const std::function<bool(std::string_view)>& out) {
  if (in.empty()) return Result::Ok;
  if (unknown_) {
    error_ = "Unrecognized content encoding type. libcurl understands deflate, gzip content encodings.";
    return Result::Failed;
  }
  return feed(0, in, out);
}

ContentDecoder::Result ContentDecoder::feed(std::size_t i, std::string_view in,
                                            const std::function<bool(std::string_view)>& out) {
  if (i == stages_.size()) return out(in) ? Result::Ok : Result::Stopped;
  Stage& s = *stages_[i];
  if (!s.ready) {
    error_ = "Error while processing content unencoding: cannot start zlib";
    return Result::Failed;
  }
  // A wrapper's two bytes are long read by then: a body that has given this
  // much without output or error is taken as wrapped, and no longer kept.
  constexpr std::size_t kMostKept = 64 * 1024;
  if (s.mayBeRaw && s.given.size() > kMostKept) s.settle();
  if (s.mayBeRaw) s.given.append(in);
  std::string replay;  // the body so far, read again without the wrapper
  unsigned char* const buf = s.out.data();
  const std::size_t room = s.out.size();
  while (!in.empty()) {
    if (s.memberEnd) {
      // Bytes after a gzip member start the next one; after a deflate
      // stream there is nothing more to come.
      if (s.kind == Stage::Kind::Deflate) {
        error_ = "Error while processing content unencoding: data after the end of the deflate stream";
        return Result::Failed;
      }
      inflateReset(&s.z);
      s.memberEnd = false;
    }
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.z.avail_in = static_cast<uInt>(in.size());
    s.z.next_out = buf;
    s.z.avail_out = static_cast<uInt>(room);
    const int status = inflate(&s.z, Z_NO_FLUSH);
    const std::size_t made = room - s.z.avail_out;
    if (status == Z_DATA_ERROR && s.mayBeRaw && made == 0) {
      // Some servers send deflate without zlib's wrapper.
      replay = std::move(s.given);
      s.settle();
      if (!s.init(-MAX_WBITS)) {
        error_ = zlibError(s.z);
        return Result::Failed;
      }
      in = replay;
      continue;
    }
    in.remove_prefix(in.size() - s.z.avail_in);
    // The output goes on before an error counts: a consumer that has had
    // all it reads (the first JSON value) stops there, and whatever is
    // wrong after it, a damaged trailer too, is not read. Whether the bad
    // bytes came in the same piece or a later one makes no difference.
    if (made > 0) {
      if (s.mayBeRaw) s.settle();
      const Result r = feed(i + 1, std::string_view(reinterpret_cast<char*>(buf), made), out);
      if (r != Result::Ok) return r;
    }
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      error_ = zlibError(s.z);
      return Result::Failed;
    }
    if (status == Z_STREAM_END) {
      s.memberEnd = true;
    } else if (status == Z_BUF_ERROR || (made == 0 && in.empty())) {
      break;
    }
  }
  // Output that zlib still holds with no more input to come in this piece.
  while (!s.memberEnd) {
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    s.z.next_out = buf;
    s.z.avail_out = static_cast<uInt>(room);
    const int status = inflate(&s.z, Z_NO_FLUSH);
    const std::size_t made = room - s.z.avail_out;
    if (made > 0) {
      if (s.mayBeRaw) s.settle();
      const Result r = feed(i + 1, std::string_view(reinterpret_cast<char*>(buf), made), out);
      if (r != Result::Ok) return r;
    }
    if (status == Z_STREAM_END) {
      s.memberEnd = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      error_ = zlibError(s.z);
      return Result::Failed;
    }
    if (made == 0 || status != Z_OK) break;
  }
  return Result::Ok;
}

}  // namespace http
