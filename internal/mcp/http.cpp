#include "mcp/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// The server alone: no TLS (a loopback endpoint, or one behind a proxy that
// terminates it) and no compression. Asio holds every connection on one
// network thread with a timer each; tool calls run on a pool of workers.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/url.hpp"

namespace mcp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The head (request line and header fields) as a whole, however it is
// split into lines, and the number of fields: a client of this endpoint
// sends a dozen.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kMaxFields = 100;
constexpr int kInternalError = -32603;
// What the connection buffers ahead of the parser: a whole head at most.
constexpr std::size_t kBufferLimit = kHeadLimit + 4096;
// How long a connection refused mid-request is still read (and what is read
// dropped) after the answer, so that closing it does not reset the answer
// away before the client has read it.
constexpr std::chrono::seconds kLinger{2};
// Connections held at once, each at most a head's worth of memory; more
// wait in the listen queue until one ends.
constexpr std::size_t kMaxConnections = 1024;
#ifdef _WIN32
// Windows' SO_REUSEADDR lets another socket take a port in use.
constexpr bool kReuseAddressSteals = true;
#else
constexpr bool kReuseAddressSteals = false;
#endif

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The host as it stands in a URL or a Host header: an IPv6 address in
// brackets.
std::string urlHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

// Splits "host[:port]" (with "[v6]" allowed); port is empty when absent.
void splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  port = {};
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find(']');
    host = s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
    return;
  }
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) {
    host = s;
    return;
  }
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
}

// Whether the Accept header admits both answers the transport may give, as
// a client must list them: a JSON answer and an event stream.
bool acceptsBoth(std::string_view accept) {
  if (accept.empty()) return true;  // no preference stated
  const std::string a = lower(accept);
  const bool any = a.find("*/*") != std::string::npos;
  return (any || a.find("application/json") != std::string::npos || a.find("application/*") != std::string::npos) &&
         (any || a.find("text/event-stream") != std::string::npos || a.find("text/*") != std::string::npos);
}

using Head = bhttp::request_header<>;
using Request = bhttp::request<bhttp::string_body>;

// What the server says to one request. close: the connection ends after
// it, as it must after a framing fault.
struct Answer {
  unsigned status = 200;
  std::string body;  // JSON; empty: none
  bool close = false;
  bool allowPost = false;  // an Allow header for a method refused
};

Answer jsonError(unsigned status, std::string_view message, bool close = false) {
  return {status, ErrorAnswer(Value(), kInvalidRequest, message), close};
}

std::string_view field(const Head& head, std::string_view name) {
  const auto it = head.find(beast::string_view(name.data(), name.size()));
  if (it == head.end()) return {};
  const auto v = it->value();
  return {v.data(), v.size()};
}

bool hasField(const Head& head, std::string_view name) {
  return head.find(beast::string_view(name.data(), name.size())) != head.end();
}

// The listening socket and what every connection reads.
struct Endpoint {
  Server& server;
  const HTTPOptions& options;
  std::string boundAddress;  // the address bound, for the Host check
  int port = 0;
  asio::thread_pool& workers;
  // Open now. A worker may hold a connection last, so it may end there.
  std::atomic<std::size_t> connections{0};
};

Answer tooLarge(const HTTPOptions& options) {
  return jsonError(413, "Payload Too Large: a message is at most " + std::to_string(options.maxBody / 1024) + " KiB",
                   true);
}

// A head that cannot be framed as RFC 9112 asks: the parser has refused
// conflicting or malformed lengths already; these it lets through.
std::optional<Answer> framingFault(const Head& head) {
  if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > kMaxFields) {
    return jsonError(431, "Request Header Fields Too Large: too many header fields", true);
  }
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (head.version() >= 11 && hosts == 0)) {
    return jsonError(400, "Bad Request: one Host header is required", true);
  }
  // The parser takes a list of equal lengths ("40, 40") as one.
  if (head.count(bhttp::field::content_length) > 1 ||
      field(head, "Content-Length").find_first_not_of("0123456789") != std::string_view::npos) {
    return jsonError(400, "Bad Request: invalid Content-Length", true);
  }
  if (hasField(head, "Transfer-Encoding") && lower(trim(field(head, "Transfer-Encoding"))) != "chunked") {
    return jsonError(400, "Bad Request: the only transfer coding is chunked", true);
  }
  return std::nullopt;
}

// Refusals that the head alone decides, before any of the body is read or
// a 100 Continue sent.
std::optional<Answer> headRefusal(const Endpoint& endpoint, const Head& head) {
  if (auto fault = framingFault(head)) return fault;
  const std::string why =
      Refusal(endpoint.options, endpoint.boundAddress, endpoint.port, field(head, "Host"), field(head, "Origin"));
  if (!why.empty()) return jsonError(403, "Forbidden: " + why);

  const std::string_view target(head.target().data(), head.target().size());
  if (target.substr(0, target.find('?')) != "/mcp") return jsonError(404, "Not Found");
  if (head.method() != bhttp::verb::post) {
    // No event stream of the server's own and no sessions to end.
    Answer a = jsonError(405, "Method Not Allowed: POST messages to this endpoint");
    a.allowPost = true;
    return a;
  }
  if (hasField(head, "Content-Encoding")) {
    return jsonError(415, "Unsupported Media Type: messages are sent without a content coding");
  }
  if (!hasField(head, "Content-Length") && !hasField(head, "Transfer-Encoding")) {
    // Whatever follows the head would be read as the next request.
    return jsonError(411, "Length Required: a message is sent with Content-Length or chunked", true);
  }
  if (const std::string_view length = field(head, "Content-Length"); !length.empty()) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec != std::errc() || n > endpoint.options.maxBody) return tooLarge(endpoint.options);
  }
  if (!acceptsBoth(field(head, "Accept"))) {
    return jsonError(406, "Not Acceptable: the client must accept application/json and text/event-stream");
  }
  if (lower(field(head, "Content-Type")).rfind("application/json", 0) != 0) {
    return jsonError(415, "Unsupported Media Type: messages are application/json");
  }
  return std::nullopt;
}

// A call whose client may leave before its answer: leaving cancels it.
// Shared by the worker that runs the call and the connection that watches
// the client.
struct Departure {
  std::mutex mu;
  bool gone = false;                // guarded by mu
  std::function<void()> cancel;     // guarded by mu; set once the call is known
  void leave() {
    std::lock_guard lock(mu);
    gone = true;
    if (cancel) cancel();
  }
};

// The POST handler: one message, whose head passed every check above, and
// its whole body. Runs on a worker. The server compares the headers that
// repeat the message (its revision, method and name) with the message.
Answer answerPost(Server& server, const Head& head, const std::string& body, Departure& departure) {
  const auto header = [&](std::string_view name) {
    return hasField(head, name) ? std::optional<std::string>(field(head, name)) : std::nullopt;
  };
  const Headers headers{header("MCP-Protocol-Version"), header("Mcp-Method"), header("Mcp-Name")};
  // Ids belong to many clients here, so a cancellation cannot name a call;
  // a client that closes its connection cancels its call instead.
  const Server::Job job = server.Accept(body, false, &headers);
  {
    std::lock_guard lock(departure.mu);
    departure.cancel = job.cancel;
    if (departure.gone) job.cancel();
  }
  std::string answer = job.run();
  if (answer.empty()) return {202, {}};
  switch (job.status) {
    case Server::Status::BadRequest: return {400, std::move(answer)};
    case Server::Status::NotFound: return {404, std::move(answer)};
    case Server::Status::OK: break;
  }
  return {200, std::move(answer)};
}

// One client connection: requests read one at a time, each within the
// request deadline, and answered in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Endpoint& endpoint) : stream_(std::move(socket)), endpoint_(endpoint) {
    buffer_.max_size(kBufferLimit);
    ++endpoint_.connections;
  }
  ~Connection() { --endpoint_.connections; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() { awaitRequest(); }

 private:
  const HTTPOptions& options() const { return endpoint_.options; }

  // An idle connection is given keepAlive to begin its next request; a
  // request already buffered (pipelined) is read at once.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHead();
    stream_.expires_after(options().keepAlive);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;
      self->buffer_.commit(n);
      self->readHead();
    });
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser_->body_limit(options().maxBody);
    // One deadline for the head and the body together.
    stream_.expires_after(options().ioTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->headRead();
    });
  }

  void headRead() {
    const Head& head = parser_->get().base();
    if (auto refusal = headRefusal(endpoint_, head)) {
      // A body left unread is never read as the next request.
      refusal->close = refusal->close || !parser_->is_done() || !parser_->get().keep_alive();
      return reply(std::move(*refusal));
    }
    if (parser_->is_done()) return dispatch();
    if (head.version() >= 11 && lower(field(head, "Expect")) == "100-continue") {
      continue_ = std::make_unique<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *continue_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->dispatch();
    });
  }

  // A request the parser refused, or a client gone or out of time.
  void readFailed(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return;  // nothing to answer, or no one to answer it to
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return reply(jsonError(431, "Request Header Fields Too Large: the head is larger than 64 KiB", true));
    }
    if (ec == bhttp::error::body_limit) return reply(tooLarge(options()));
    reply(jsonError(400, "Bad Request: " + ec.message(), true));
  }

  // The call goes to a worker; its answer comes back to this connection's
  // thread. Nothing is read meanwhile, so pipelined requests wait their turn.
  void dispatch() {
    stream_.expires_never();
    auto request = std::make_shared<Request>(parser_->release());
    const bool close = !request->keep_alive();
    auto departure = std::make_shared<Departure>();
    watchForDeparture(departure);
    asio::post(endpoint_.workers, [self = shared_from_this(), request, close, departure] {
      Answer answer;
      try {
        answer = answerPost(self->endpoint_.server, request->base(), request->body(), *departure);
      } catch (const std::exception& e) {
        answer = {500, ErrorAnswer(Value(), kInternalError, std::string("Internal error: ") + e.what())};
      }
      answer.close = answer.close || close;
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        // Ends the watch: nothing else waits on the socket now.
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
        self->reply(std::move(answer));
      });
    });
  }

  // While the call runs, nothing is read; the socket turning readable with
  // nothing to read means the client has closed it. Bytes of a next request
  // end the watch: they wait their turn.
  void watchForDeparture(const std::shared_ptr<Departure>& departure) {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), departure](beast::error_code ec) {
      if (ec) return;
      char byte = 0;
      self->stream_.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) departure->leave();
    });
  }

  void reply(Answer answer) {
    response_ = std::make_unique<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(answer.status), 11);
    if (!answer.body.empty()) response_->set(bhttp::field::content_type, "application/json");
    if (answer.allowPost) response_->set(bhttp::field::allow, "POST");
    response_->body() = std::move(answer.body);
    response_->keep_alive(!answer.close);
    response_->prepare_payload();
    stream_.expires_after(options().ioTimeout);
    bhttp::async_write(stream_, *response_,
                       [self = shared_from_this(), close = answer.close](beast::error_code ec, std::size_t) {
                         self->response_.reset();
                         if (ec) return;
                         if (close) return self->linger();
                         self->awaitRequest();
                       });
  }

  // Half-closes and reads what the client still sends, dropping it, until
  // it closes too or kLinger passes.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->drain();
    });
  }

  beast::tcp_stream stream_;
  Endpoint& endpoint_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<bhttp::response<bhttp::empty_body>> continue_;
  std::unique_ptr<bhttp::response<bhttp::string_body>> response_;
};

class Listener {
 public:
  Listener(asio::io_context& io, tcp::acceptor& acceptor, Endpoint& endpoint)
      : acceptor_(acceptor), endpoint_(endpoint), retry_(io) {}

  void Accept() {
    if (endpoint_.connections >= kMaxConnections) return later();
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // Out of descriptors, most likely: those held are let go first.
      if (ec) return later();
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), endpoint_)->Start();
      Accept();
    });
  }

 private:
  void later() {
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](beast::error_code) { Accept(); });
  }

  tcp::acceptor& acceptor_;
  Endpoint& endpoint_;
  asio::steady_timer retry_;
};

// An IPv4-mapped IPv6 address as the IPv4 address it maps: the two name
// one socket.
std::optional<http::IP> unmapped(std::optional<http::IP> ip) {
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!ip || !ip->v6 || !std::equal(kMapped.begin(), kMapped.end(), ip->bytes.begin())) return ip;
  http::IP v4;
  std::copy(ip->bytes.begin() + 12, ip->bytes.end(), v4.bytes.begin());
  return v4;
}

}  // namespace

errors::Error ParseAddress(std::string_view text, HTTPOptions& options) {
  std::string_view host, port;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    port = text;
  } else {
    splitHostPort(text, host, port);
    if (host.empty()) return errors::Error::New("アドレスが不正です: " + std::string(text));
    options.host = std::string(host);
  }
  int n = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return errors::Error::New("ポート番号が不正です: " + std::string(text));
  }
  options.port = n;
  return {};
}

std::string Refusal(const HTTPOptions& options, std::string_view boundAddress, int port, std::string_view host,
                    std::string_view origin) {
  // A page on another site that a rebound name leads to this server sends
  // that name as Host; a bound non-loopback address was chosen by the user
  // for other names to reach it.
  if (http::IsLoopback(options.host)) {
    const std::optional<http::HostPort> named = http::SplitHostPort(host);
    const auto address = named ? unmapped(http::AddressOf(named->host)) : std::nullopt;
    const bool ours = named && (lower(named->host) == "localhost" ||
                                (address && address == unmapped(http::AddressOf(boundAddress))));
    if (!ours || named->port.value_or(80) != port) return "Host not allowed: " + std::string(host);
  }
  if (origin.empty()) return {};
  if (std::find(options.allowedOrigins.begin(), options.allowedOrigins.end(), origin) !=
      options.allowedOrigins.end()) {
    return {};
  }
  const std::string o = lower(origin);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (o.rfind(scheme, 0) != 0) continue;
    const auto named = http::SplitHostPort(std::string_view(o).substr(scheme.size()));
    if (named && http::IsLoopback(named->host)) return {};
  }
  return "Origin not allowed: " + std::string(origin);
}

errors::Error ServeHTTP(Server& server, const HTTPOptions& options,
                        const std::function<void(const std::string& url)>& listening,
                        const std::function<void(const std::string& line)>& warn) {
  asio::io_context io(1);
  const auto cannotBind = [&](const std::string& why) {
    return errors::Error::New("listen " + urlHost(options.host) + ":" + std::to_string(options.port) + ": " + why);
  };
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto found = resolver.resolve(options.host, std::to_string(options.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return cannotBind(ec ? ec.message() : "no address");
  tcp::acceptor acceptor(io);
  for (const auto& entry : found) {
    ec = {};
    acceptor.close(ec);
    acceptor.open(entry.endpoint().protocol(), ec);
    // A restarted server binds beside its old connections still closing.
    if (!ec && !kReuseAddressSteals) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
  }
  if (ec) return cannotBind("cannot bind");
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return cannotBind(ec.message());

  asio::thread_pool workers(std::max(1u, options.threads));
  Endpoint endpoint{server, options, bound.address().to_string(), bound.port(), workers};
  Listener listener(io, acceptor, endpoint);
  listener.Accept();

  if (!http::IsLoopback(options.host)) {
    warn("警告: " + urlHost(options.host) +
         " はループバック以外のアドレスです。kivuro-mcp には認証がなく、届く誰もがこのサーバーを使えます");
  }
  listening("http://" + urlHost(options.host) + ":" + std::to_string(endpoint.port) + "/mcp");
  // A handler that throws (out of memory, say) loses its connection only;
  // the server goes on.
  while (true) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      warn(std::string("kivuro-mcp: ") + e.what());
    }
  }
  workers.join();
  return errors::Error::New("the HTTP server stopped");
}

}  // namespace mcp
