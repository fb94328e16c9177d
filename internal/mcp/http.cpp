#include "mcp/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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
#include <boost/system/errc.hpp>

#include "http/url.hpp"
#include "json/writer.hpp"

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
// A tool call's whole time, service exchanges included: a drain waits this
// long for the calls in flight before it cancels them.
constexpr std::chrono::seconds kCallBound{30};
// What a draining server tells a client to wait before it asks again
// (another instance, or this one restarted).
constexpr std::string_view kRetryAfter = "1";
// How long a browser may keep a preflight's answer (Chromium keeps at most
// two hours).
constexpr std::string_view kPreflightMaxAge = "7200";
// The request headers that a page's client sends besides the safelisted
// ones. No session is issued, so the legacy Mcp-Session-Id is not read.
constexpr std::string_view kAllowedHeaders = "Content-Type, Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name";
// The answer headers that a page's client may read besides the safelisted
// ones.
constexpr std::string_view kExposedHeaders = "Retry-After";
// Lines of the access log that wait for a slow standard error before
// lines are dropped (and counted) rather than holding the server.
constexpr std::size_t kLogBacklog = 4096;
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

// What the access log says of a message that reached the server.
struct Told {
  std::string method, tool, traceId;
  std::shared_ptr<Server::Job::Outcome> outcome;  // a tool call's
};

// What the server says to one request. close: the connection ends after
// it, as it must after a framing fault.
struct Answer {
  unsigned status = 200;
  std::string body;  // JSON; empty: none
  bool close = false;
  std::vector<std::pair<bhttp::field, std::string_view>> headers = {};  // besides the framing's
  Told told = {};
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

struct Departure;
class AccessLog;

// The listening socket and what every connection reads.
struct Endpoint {
  Server& server;
  const HTTPOptions& options;
  std::string boundAddress;  // the address bound, for the Host check
  int port = 0;
  asio::thread_pool& workers;
  // Open now. A worker may hold a connection last, so it may end there.
  std::atomic<std::size_t> connections{0};
  AccessLog* log = nullptr;

  // The drain, read and written on the network thread only. A stop asked
  // for sets draining; the server ends once no call runs and no answer is
  // being written.
  bool draining = false;
  std::set<std::shared_ptr<Departure>> calls = {};  // running
  std::size_t writing = 0;                          // answers being written
  std::function<void()> drained = {};               // ends the server
  void settle() {
    if (draining && calls.empty() && writing == 0 && drained) std::exchange(drained, nullptr)();
  }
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

std::string_view pathOf(const Head& head) {
  const std::string_view target(head.target().data(), head.target().size());
  return target.substr(0, target.find('?'));
}

bool probePath(std::string_view path) { return path == "/healthz" || path == "/readyz"; }

// A health probe's answer: liveness while the process serves, readiness
// until it drains. Probes come by a pod's address, which no Host check
// knows, and the answer says nothing a page could use (no body), so it is
// given whatever the Host and Origin.
std::optional<Answer> probeAnswer(const Endpoint& endpoint, const Head& head) {
  if (!probePath(pathOf(head)) || (head.method() != bhttp::verb::get && head.method() != bhttp::verb::head)) {
    return std::nullopt;
  }
  const bool ready = pathOf(head) == "/healthz" || !endpoint.draining;
  return Answer{ready ? 200u : 503u, {}};
}

// An OPTIONS that passed the Host and Origin checks: a page's preflight
// when it names its Origin (the answer's CORS headers say what it may
// send), else a plain question about the methods.
Answer optionsAnswer(const Head& head) {
  Answer a{204, {}};
  if (!hasField(head, "Origin")) {
    a.headers = {{bhttp::field::allow, "OPTIONS, POST"}};
    return a;
  }
  a.headers = {{bhttp::field::access_control_allow_methods, "POST"},
               {bhttp::field::access_control_allow_headers, kAllowedHeaders},
               {bhttp::field::access_control_max_age, kPreflightMaxAge}};
  return a;
}

// A draining server's answer to a new request: a balancer sends it to
// another instance, a client asks again later.
Answer drainAnswer() {
  Answer a = jsonError(503, "Service Unavailable: the server is shutting down", true);
  a.headers = {{bhttp::field::retry_after, kRetryAfter}};
  return a;
}

// Refusals that the head alone decides, before any of the body is read or
// a 100 Continue sent.
std::optional<Answer> headRefusal(const Endpoint& endpoint, const Head& head) {
  if (auto fault = framingFault(head)) return fault;
  if (auto probe = probeAnswer(endpoint, head)) return probe;
  const std::string why =
      Refusal(endpoint.options, endpoint.boundAddress, endpoint.port, field(head, "Host"), field(head, "Origin"));
  if (!why.empty()) return jsonError(403, "Forbidden: " + why);

  if (probePath(pathOf(head))) {
    Answer a = jsonError(405, "Method Not Allowed: a probe is a GET");
    a.headers = {{bhttp::field::allow, "GET, HEAD"}};
    return a;
  }
  if (pathOf(head) != "/mcp") return jsonError(404, "Not Found");
  if (head.method() == bhttp::verb::options) return optionsAnswer(head);
  if (endpoint.draining) return drainAnswer();
  if (head.method() != bhttp::verb::post) {
    // No event stream of the server's own and no sessions to end.
    Answer a = jsonError(405, "Method Not Allowed: POST messages to this endpoint");
    a.headers = {{bhttp::field::allow, "OPTIONS, POST"}};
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
  const Told told{job.method, job.tool, job.traceId, job.outcome};
  if (answer.empty()) return {202, {}, false, {}, told};
  switch (job.status) {
    case Server::Status::BadRequest: return {400, std::move(answer), false, {}, told};
    case Server::Status::NotFound: return {404, std::move(answer), false, {}, told};
    case Server::Status::OK: break;
  }
  return {200, std::move(answer), false, {}, told};
}

// The time as the access log gives it: UTC, to the millisecond.
std::string utcNow() {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

// One request as the access log tells it.
struct Logged {
  std::string peer;     // "address:port"
  std::string request;  // "METHOD /path", without the query; empty when no head was read
  unsigned status = 0;
  const Told& told;
  std::chrono::steady_clock::duration took;
  std::size_t bytesSent = 0;
};

std::string logLine(const Logged& l) {
  json::Writer w;
  w.BeginObject();
  w.Key("time");
  w.String(utcNow());
  w.Key("peer");
  w.String(l.peer);
  if (!l.request.empty()) {
    w.Key("request");
    w.String(l.request);
  }
  w.Key("status");
  w.Int(l.status);
  if (!l.told.method.empty()) {
    w.Key("method");
    w.String(l.told.method);
  }
  if (!l.told.tool.empty()) {
    w.Key("tool");
    w.String(l.told.tool);
  }
  if (l.told.outcome) {
    w.Key("isError");
    w.Bool(l.told.outcome->isError);
  }
  w.Key("durationMs");
  w.Double(static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(l.took).count()) / 1000);
  if (l.told.outcome) {
    w.Key("serviceRequests");
    w.Int(l.told.outcome->serviceRequests);
  }
  w.Key("bytesSent");
  w.Int(static_cast<std::int64_t>(l.bytesSent));
  if (!l.told.traceId.empty()) {
    w.Key("traceId");
    w.String(l.told.traceId);
  }
  w.EndObject();
  std::string line = std::move(w.Text());
  Compact(line);
  return line;
}

// The access log's lines go out on a thread of their own, so that a
// standard error that is slow, or never read, never holds the network
// thread. Past kLogBacklog lines waiting, lines are dropped, and how many is
// told when there is room again.
class AccessLog {
 public:
  explicit AccessLog(std::function<void(const std::string&)> sink) : state_(std::make_shared<State>()) {
    std::thread([state = state_, sink = std::move(sink)] { state->run(sink); }).detach();
  }
  // Writes what waits, for a second at most: past that the thread is left
  // to the process's end.
  ~AccessLog() {
    std::unique_lock lock(state_->mu);
    state_->done = true;
    state_->wake.notify_all();
    state_->wake.wait_for(lock, std::chrono::seconds(1), [&] { return state_->finished; });
  }
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Add(std::string line) {
    std::lock_guard lock(state_->mu);
    if (state_->lines.size() >= kLogBacklog) {
      ++state_->dropped;
      return;
    }
    state_->lines.push_back(std::move(line));
    state_->wake.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::string> lines;  // guarded by mu, and the rest too
    std::size_t dropped = 0;
    bool done = false, finished = false;

    void run(const std::function<void(const std::string&)>& sink) {
      std::unique_lock lock(mu);
      while (true) {
        wake.wait(lock, [&] { return done || !lines.empty(); });
        if (lines.empty()) break;
        std::deque<std::string> out;
        out.swap(lines);
        const std::size_t lost = std::exchange(dropped, 0);
        lock.unlock();
        if (lost > 0) sink(R"({"time":")" + utcNow() + R"(","droppedLines":)" + std::to_string(lost) + "}");
        for (const std::string& line : out) sink(line);
        lock.lock();
      }
      finished = true;
      wake.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

// One client connection: requests read one at a time, each within the
// request deadline, and answered in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Endpoint& endpoint) : stream_(std::move(socket)), endpoint_(endpoint) {
    buffer_.max_size(kBufferLimit);
    ++endpoint_.connections;
    if (endpoint_.log) peer_ = peerOf(stream_.socket());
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
    started_ = std::chrono::steady_clock::now();
    request_.clear();
    corsOrigin_.clear();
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
    noteHead(head);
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
    // Its head came before the drain began, its body after.
    if (endpoint_.draining) return reply(drainAnswer());
    auto request = std::make_shared<Request>(parser_->release());
    const bool close = !request->keep_alive();
    auto departure = std::make_shared<Departure>();
    endpoint_.calls.insert(departure);
    watchForDeparture(departure);
    asio::post(endpoint_.workers, [self = shared_from_this(), request, close, departure] {
      Answer answer;
      try {
        answer = answerPost(self->endpoint_.server, request->base(), request->body(), *departure);
      } catch (const std::exception& e) {
        answer = {500, ErrorAnswer(Value(), kInternalError, std::string("Internal error: ") + e.what())};
      }
      answer.close = answer.close || close;
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer), departure]() mutable {
        // Ends the watch: nothing else waits on the socket now.
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
        self->endpoint_.calls.erase(departure);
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
    // A draining server takes nothing more on this connection.
    answer.close = answer.close || endpoint_.draining;
    response_ = std::make_unique<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(answer.status), 11);
    if (!answer.body.empty()) response_->set(bhttp::field::content_type, "application/json");
    for (const auto& [name, value] : answer.headers) response_->set(name, value);
    addCORS(*response_);
    response_->body() = std::move(answer.body);
    response_->keep_alive(!answer.close);
    // A 204 has no body and says no length.
    if (answer.status != 204) response_->prepare_payload();
    stream_.expires_after(options().ioTimeout);
    ++endpoint_.writing;
    bhttp::async_write(stream_, *response_,
                       [self = shared_from_this(), close = answer.close, status = answer.status,
                        told = std::move(answer.told)](beast::error_code ec, std::size_t sent) {
                         self->response_.reset();
                         self->logAnswer(status, told, sent);
                         --self->endpoint_.writing;
                         self->endpoint_.settle();
                         if (ec) return;
                         if (close) return self->linger();
                         self->awaitRequest();
                       });
  }

  // What the log and the CORS headers need of a request's head.
  void noteHead(const Head& head) {
    if (endpoint_.log) {
      const std::string_view method(head.method_string().data(), head.method_string().size());
      request_ = std::string(method) + " " + std::string(pathOf(head).substr(0, 256));
    }
    const std::string_view origin = field(head, "Origin");
    if (!origin.empty() && OriginAllowed(options(), endpoint_.boundAddress, endpoint_.port, origin)) {
      corsOrigin_ = origin;
    }
  }

  // A page of an allowed origin may read the answer, and a cache keeps
  // answers to different origins apart.
  void addCORS(bhttp::response<bhttp::string_body>& response) const {
    if (corsOrigin_.empty()) return;
    response.set(bhttp::field::access_control_allow_origin, corsOrigin_);
    response.set(bhttp::field::access_control_expose_headers, kExposedHeaders);
    response.set(bhttp::field::vary, "Origin");
  }

  void logAnswer(unsigned status, const Told& told, std::size_t sent) const {
    if (!endpoint_.log) return;
    endpoint_.log->Add(
        logLine({peer_, request_, status, told, std::chrono::steady_clock::now() - started_, sent}));
  }

  static std::string peerOf(const tcp::socket& socket) {
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return {};
    const std::string address = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(peer.port());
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
  // The request being answered, for the log and the CORS headers.
  std::string peer_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string request_;
  std::string corsOrigin_;  // the Origin when it is allowed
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
  if (origin.empty() || OriginAllowed(options, boundAddress, port, origin)) return {};
  return "Origin not allowed: " + std::string(origin);
}

bool OriginAllowed(const HTTPOptions& options, std::string_view boundAddress, int port, std::string_view origin) {
  // An origin is a scheme and a host, lowercase in what browsers send; a
  // person may write either in capitals, or end it with a slash.
  const auto normal = [](std::string_view o) {
    if (!o.empty() && o.back() == '/') o.remove_suffix(1);
    return lower(o);
  };
  const std::string o = normal(origin);
  for (const std::string& allowed : options.allowedOrigins) {
    if (normal(allowed) == o) return true;
  }
  // The server speaks plain HTTP: a page of its own is an http page.
  constexpr std::string_view kScheme = "http://";
  if (o.rfind(kScheme, 0) != 0) return false;
  const auto named = http::SplitHostPort(std::string_view(o).substr(kScheme.size()));
  if (!named || named->port.value_or(80) != port) return false;
  const auto address = unmapped(http::AddressOf(named->host));
  return named->host == "localhost" || (address && address == unmapped(http::AddressOf(boundAddress)));
}

void Shutdown::Request() {
  std::lock_guard lock(mu_);
  requested_ = true;
  if (notify_) notify_();
}

void Shutdown::OnRequest(std::function<void()> notify) {
  std::lock_guard lock(mu_);
  notify_ = std::move(notify);
  if (requested_ && notify_) notify_();
}

namespace {

// Why a socket could not be bound, in the words of the usage.
std::string bindFailure(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == errc::address_in_use) return "アドレスとポートはほかのプロセスが使っています";
  if (ec == errc::permission_denied || ec == errc::operation_not_permitted) {
    return "権限がありません（1024 未満のポートには特別な権限が要ります）";
  }
  if (ec == errc::address_not_available) return "このマシンのアドレスではありません";
  return ec.message();
}

}  // namespace

errors::Error ServeHTTP(Server& server, const HTTPOptions& options,
                        const std::function<void(const std::string& url)>& listening,
                        const std::function<void(const std::string& line)>& warn) {
  // What the connections read outlives them: the last of them end with the
  // io_context.
  std::unique_ptr<AccessLog> log = options.accessLog ? std::make_unique<AccessLog>(options.accessLog) : nullptr;
  std::optional<Endpoint> endpoint;
  asio::io_context io(1);
  const auto cannotBind = [&](const std::string& why) {
    return errors::Error::New(urlHost(options.host) + ":" + std::to_string(options.port) + " で待ち受けられません: " +
                              why);
  };
  beast::error_code ec;
  tcp::resolver resolver(io);
  const auto found = resolver.resolve(options.host, std::to_string(options.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return cannotBind(ec ? "アドレスを解決できません: " + ec.message() : "アドレスがありません");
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
  if (ec) return cannotBind(bindFailure(ec));
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return cannotBind(ec.message());

  asio::thread_pool workers(std::max(1u, options.threads));
  endpoint.emplace(server, options, bound.address().to_string(), bound.port(), workers);
  endpoint->log = log.get();
  Listener listener(io, acceptor, *endpoint);
  listener.Accept();

  // The drain: the calls in flight are given their whole bound, then
  // cancelled; their answers are given the time any answer has to be
  // written.
  bool stopped = false;
  asio::steady_timer deadline(io);
  const auto stop = [&] {
    stopped = true;
    io.stop();
  };
  const auto drain = [&] {
    if (endpoint->draining) return;
    endpoint->draining = true;
    if (endpoint->calls.empty()) {
      warn("終了を求められました。実行中の呼び出しはないので終了します");
      endpoint->drained = stop;
    } else {
      warn("終了を求められました。実行中の呼び出し " + std::to_string(endpoint->calls.size()) +
           " 件が終わりしだい終了します（もう一度求めると直ちに終了します）");
      endpoint->drained = [&] {
        warn("実行中の呼び出しがすべて終わりました。終了します");
        stop();
      };
    }
    deadline.expires_after(kCallBound);
    deadline.async_wait([&](beast::error_code e) {
      if (e) return;
      warn("時間内に終わらなかった呼び出し " + std::to_string(endpoint->calls.size()) + " 件を取り消します");
      for (const auto& call : endpoint->calls) call->leave();
      deadline.expires_after(options.ioTimeout + std::chrono::seconds(1));
      deadline.async_wait([&](beast::error_code e2) {
        if (!e2) stop();
      });
    });
    endpoint->settle();
  };
  if (options.shutdown) options.shutdown->OnRequest([&io, &drain] { asio::post(io, drain); });

  if (!http::IsLoopback(options.host)) {
    warn("警告: " + urlHost(options.host) +
         " はループバック以外のアドレスです。kivuro-mcp には認証がなく、届く誰もがこのサーバーを使えます");
  }
  listening("http://" + urlHost(options.host) + ":" + std::to_string(endpoint->port) + "/mcp");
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
  if (options.shutdown) options.shutdown->OnRequest({});
  // Calls cancelled at the drain's deadline end promptly.
  workers.join();
  if (!stopped) return errors::Error::New("HTTP サーバーが止まりました");
  return {};
}

}  // namespace mcp
