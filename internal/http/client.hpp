// HTTP GET over libcurl: one easy handle for the client's life, so idle
// connections are reused across requests. Redirects are followed (at most
// 10 in a row, http and https only), gzip is requested and undone, each
// request and each redirect gets its own proxy choice from the environment
// (proxy.hpp), and certificates, an https proxy's too, are always
// verified. SSL_CERT_FILE and SSL_CERT_DIR, where set, choose the trust store
// (SSL_CERT_DIR only where the TLS library reads directories, not on Windows);
// without SSL_CERT_FILE a directory of hashed certificates is used alone
// where there is one (see trust.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"

namespace http {

// The final response's status, e.g. 404 and "404 Not Found": the reason
// phrase as received, or the standard one where the protocol carries none.
struct Head {
  int status = 0;
  std::string statusText;
  // The final response's head has arrived in full (not an interim or a
  // followed redirect), so its body is what follows.
  bool final = false;
};

// Receives the final response's body piece by piece, as it arrives, after
// the head is known. Returning false stops the transfer; that is no error.
using BodyFn = std::function<bool(const Head&, std::string_view)>;

struct Options {
  std::chrono::milliseconds timeout{15000};  // the whole exchange
  long maxRedirects = 10;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends one GET with the given "Name: value" header lines. The error is
  // set only when the exchange itself fails (URL, connection, TLS, time-out,
  // cancelled context, a broken body); any status is a response, not an
  // error. Nothing is set up until the first request.
  errors::Error Get(const context::Context& ctx, const std::string& url,
                    const std::vector<std::string>& headers, Head& head, const BodyFn& body);

 private:
  struct Handle;
  Options options_;
  std::unique_ptr<Handle> handle_;
};

// The standard reason phrase of a status code, empty when it has none.
std::string_view StatusText(int code);

}  // namespace http
