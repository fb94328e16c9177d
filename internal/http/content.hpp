// Undoes the content codings of a response body (Content-Encoding) as the
// body arrives. libcurl's own decoding is switched off for this: it ends a
// gzip body after its first member, where RFC 1952 lets a body hold several
// in a row. The rest is as libcurl does it: gzip and x-gzip, deflate with or
// without its zlib wrapper, identity and none, names in any letter case, the
// codings undone last to first; an unknown coding fails once body bytes come.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class ContentDecoder {
 public:
  ContentDecoder();
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Starts a body, given the values of its Content-Encoding fields in order.
  void Start(const std::vector<std::string>& fields);

  enum class Result { Ok, Stopped, Failed };
  // Decodes the next piece and hands what it gives to `out` in pieces.
  // Stopped: `out` returned false, and nothing more was handed over.
  // Failed: the body cannot be decoded; see Error.
  Result Write(std::string_view in, const std::function<bool(std::string_view)>& out);
  const std::string& Error() const { return error_; }

 private:
  struct Stage;
  Result feed(std::size_t stage, std::string_view in, const std::function<bool(std::string_view)>& out);
  std::vector<std::unique_ptr<Stage>> stages_;  // in the order they are undone
  bool unknown_ = false;
  std::string error_;
};

}  // namespace http
