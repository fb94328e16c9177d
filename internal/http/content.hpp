// Undoes the content codings of a response body (Content-Encoding) as the
// body arrives, in pieces of any size: gzip and x-gzip (every member of a
// body that holds several, as RFC 1952 allows), deflate with or without
// zlib's wrapper, identity and none, names in any letter case, the codings
// undone last to first; an unknown coding fails once body bytes come.
// libcurl's own decoding is switched off for this, since it ends a gzip body
// after its first member; the errors are worded as libcurl words them.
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
  // Decodes the next piece and hands what it gives to `out` in pieces,
  // all that the piece gives before a fault in it too.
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
