// The Streamable HTTP transport, stateless: each POST to /mcp carries one
// message and gets its answer as application/json, no session is issued and
// nothing is kept between requests, so any number of instances behind a
// plain load balancer serve one client alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "mcp/server.hpp"

namespace mcp {

struct HTTPOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Origins besides the loopback ones whose pages may call the server.
  std::vector<std::string> allowedOrigins;
  std::size_t maxBody = 1 << 20;  // larger bodies, in any framing, get 413
  // A request must arrive whole (head and body) within ioTimeout of its
  // first byte; an answer is written for as long as the client goes on
  // taking it, and the connection dropped once it takes nothing for
  // ioTimeout. An idle kept-alive connection is closed after keepAlive.
  std::chrono::seconds ioTimeout{10};
  std::chrono::seconds keepAlive{5};
  // Tool calls run at once, each on a worker of its own while it waits for
  // the service; up to maxQueued more wait their turn, and a call beyond
  // those is answered 503 at once. Other messages never wait for a worker,
  // and connections cost no thread. Sixteen calls at once keep sixteen
  // connections to the service busy, plenty for one instance (more
  // instances serve more); a queue of four calls a worker absorbs a burst
  // while a call that waits in it still starts within a few calls' time.
  unsigned workers = 16;
  std::size_t maxQueued = 64;
};

// "[HOST:]PORT", "[::1]:PORT" for an IPv6 address.
[[nodiscard]] errors::Error ParseAddress(std::string_view text, HTTPOptions& options);

// Whether a Content-Type names JSON: application/json in any case, with
// any parameters ("application/json; charset=utf-8"), and nothing else
// ("application/jsonx", "application/json-seq" are other types).
bool IsJSONMediaType(std::string_view contentType);

// Whether an Accept header admits both answers the transport may give, as
// a client must list them: application/json and text/event-stream, each
// by its own name or a wildcard, and neither with q=0. An absent header
// (empty) states no preference.
bool AcceptsJSONAndEventStream(std::string_view accept);

// Whether a request with these headers (empty: absent) may reach the
// server bound to boundAddress (the address itself, "127.0.0.1" for the
// name localhost) and port: on a loopback bind its Host names that address
// or localhost, with the port, and its Origin, when sent, is a loopback
// origin by http::IsLoopback or an allowed one. Gives the refusal's reason,
// empty when it may.
std::string Refusal(const HTTPOptions& options, std::string_view boundAddress, int port, std::string_view host,
                    std::string_view origin);

// Listens and serves until the process ends. Every request is bounded
// before it is read: a head of 64 KiB and 100 fields, a body of maxBody in
// any framing, ioTimeout for the whole request. listening gets the endpoint's
// URL once the socket is bound; a warning goes to warn first when the
// address is not a loopback one.
[[nodiscard]] errors::Error ServeHTTP(Server& server, const HTTPOptions& options,
                                      const std::function<void(const std::string& url)>& listening,
                                      const std::function<void(const std::string& line)>& warn);

}  // namespace mcp
