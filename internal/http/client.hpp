// HTTP GET over libcurl: one easy handle and one multi handle for the
// client's life, so idle connections are reused across requests (or handles
// lent by a SharedCache, for each request, reused across clients). Redirects
// are followed here, not by libcurl (at most 10 in a row, http and https
// only): 301, 302, 303, 307 and 308 with a Location that is not empty; every
// other 3xx is an answer. A Location is resolved against the request's URL by
// RFC 3986 section 5 (url.hpp) and sent with its unsafe bytes escaped. gzip
// is requested and undone, each request and each redirect gets its own proxy
// choice from the environment (proxy.hpp), and certificates, an https
// proxy's too, are always verified. SSL_CERT_FILE and SSL_CERT_DIR, where
// set, choose the trust store (SSL_CERT_DIR only where the TLS library reads
// directories, not on Windows); without SSL_CERT_FILE a directory of hashed
// certificates is used alone where there is one (see trust.hpp). Error texts
// name the request's URL with its password, if any, shown as "***".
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

// The final response's status, e.g. 404 and "404 Not Found": the code as
// libcurl read it, with the reason phrase as received, or the standard one
// where the protocol carries none. A 1xx that ends the exchange (101, or
// one after which the connection closes) is a final response too.
struct Head {
  int status = 0;
  std::string statusText;
  // The final response's head has arrived in full (not an interim or a
  // followed redirect), so its body is what follows.
  bool final = false;
};

// Receives the final response's body piece by piece, as it arrives, after
// the head is known. Returning false says that nothing more is wanted: Get
// returns at once, without waiting for the rest of the body, and that is no
// error. The connection is kept for the next request only where the
// response had already ended.
using BodyFn = std::function<bool(const Head&, std::string_view)>;

// Idle connections, TLS sessions and name lookups kept for clients on any
// thread, so that one client's request reuses what another's left: for a
// server that makes a client per call. libcurl supports no connection cache
// used by threads at once, and a TLS session that two threads resume at
// once is written by both, so the cache is a pool of libcurl handles, each
// with its own connections and sessions: a request takes one for itself
// alone and gives it back when it ends. A request after another takes the
// handle the last one gave back, with its connection; requests at the same
// time each have one, and a connection, of their own, kept for later
// requests. The pool grows to the most requests that ran at once; a handle
// unused for two minutes is freed with its connections. Only name lookups
// are shared between threads, under a lock. It must outlive its clients,
// which hold it for that.
class SharedCache {
 public:
  // Null where libcurl cannot share; clients then keep their own.
  static std::shared_ptr<SharedCache> New();
  ~SharedCache();
  SharedCache(const SharedCache&) = delete;
  SharedCache& operator=(const SharedCache&) = delete;

  struct State;

 private:
  explicit SharedCache(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend class Client;
};

struct Options {
  std::chrono::milliseconds timeout{15000};  // each exchange
  long maxRedirects = 10;
  // Null: the client's idle connections are its own, kept as long as it is.
  std::shared_ptr<SharedCache> shared = nullptr;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends one GET with the given "Name: value" header lines. The error is
  // set only when the exchange itself fails (URL without an http or https
  // scheme or without a host, connection, TLS, time-out, cancelled context,
  // a broken body); any status is a response, not an error. Nothing is set
  // up until the first request.
  errors::Error Get(const context::Context& ctx, const std::string& url,
                    const std::vector<std::string>& headers, Head& head, const BodyFn& body);

  // libcurl's handles and what a transfer needs beside them: the client's
  // own, or lent by a SharedCache for each request.
  struct Handle;

 private:
  Options options_;
  std::unique_ptr<Handle> handle_;
};

// The standard reason phrase of a status code, empty when it has none.
std::string_view StatusText(int code);

}  // namespace http
