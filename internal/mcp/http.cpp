#include "mcp/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

// The server alone: no TLS (a loopback endpoint, or one behind a proxy that
// terminates it) and no compression. Asio holds every connection on one
// network thread with a timer each; messages are read into answers on a
// few threads beside it, and tool calls run on a pool of workers.
#include <boost/algorithm/string/case_conv.hpp>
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
#include "sys/descriptors.hpp"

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
// Connections held at once, at most: each holds a head's worth of buffer,
// and while its request is read a body of up to maxBody. The descriptors
// the system allows may make the cap lower (see connectionCap). At the cap
// a new client still gets in, in the place of a connection that holds no
// call (see Roster).
constexpr std::size_t kMaxConnections = 1024;
// Descriptors kept for what is not a client: the standard streams, the
// listener and the network thread's own; and for each worker its way to
// the service (a transfer's socket, connections kept for the next call,
// the resolver's pair).
constexpr std::uint64_t kOwnDescriptors = 32;
constexpr std::uint64_t kDescriptorsPerWorker = 8;
// The largest message read among the small ones: a client's messages are
// a few hundred bytes, read in microseconds, and one of 4 KiB takes about
// a millisecond however it is nested. Larger ones are read apart (see
// Endpoint::largeReaders), so that they never keep a small one waiting.
constexpr std::size_t kSmallMessage = 4 * 1024;
// What a call refused as busy is told to wait: calls take well under a
// second as a rule, so the queue has moved on by then.
constexpr std::chrono::seconds kRetryAfter{2};
#ifdef _WIN32
// Windows' SO_REUSEADDR lets another socket take a port in use.
constexpr bool kReuseAddressSteals = true;
#else
constexpr bool kReuseAddressSteals = false;
#endif

// The host as it stands in a URL or a Host header: an IPv6 address in
// brackets.
std::string urlHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

// The clients a server with this descriptor limit (nullopt: none) can hold
// beside the workers' ways to the service, so that a call can still reach
// the service with every client slot taken.
std::size_t connectionCap(std::optional<std::uint64_t> limit, unsigned workers) {
  if (!limit) return kMaxConnections;
  const std::uint64_t reserve = kOwnDescriptors + kDescriptorsPerWorker * workers;
  // A limit too low for the whole reserve still leaves clients half of it.
  const std::uint64_t left = *limit > 2 * reserve ? *limit - reserve : *limit / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(left, 1, kMaxConnections));
}

// A media type or range as RFC 9110 writes it (section 8.3.1): type "/"
// subtype, then parameters; a value's quotes and escapes are removed.
struct MediaType {
  std::string_view type, subtype;
  std::vector<std::pair<std::string_view, std::string>> params;
};

bool tokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  const std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (s[i] == '\\' && ++i == s.size()) break;
    out += s[i];
  }
  return std::nullopt;
}

// Reads the media type at the front of s, leaving s at what follows it.
std::optional<MediaType> takeMediaType(std::string_view& s) {
  MediaType m;
  m.type = takeToken(s);
  if (m.type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  m.subtype = takeToken(s);
  if (m.subtype.empty()) return std::nullopt;
  while (true) {
    skipSpace(s);
    if (s.empty() || s.front() != ';') return m;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty() || s.front() == ';' || s.front() == ',') continue;  // an empty parameter
    const std::string_view name = takeToken(s);
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    std::optional<std::string> value;
    if (!s.empty() && s.front() == '"') {
      value = takeQuoted(s);
    } else if (const std::string_view t = takeToken(s); !t.empty()) {
      value = std::string(t);
    }
    if (!value) return std::nullopt;
    m.params.emplace_back(name, std::move(*value));
  }
}

// A weight's value (RFC 9110 section 12.4.2) in thousandths; nullopt when
// it is not one.
std::optional<int> weight(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int value = (q[0] - '0') * 1000;
  if (q.size() == 1) return value;
  if (q[1] != '.' || q.size() > 5) return std::nullopt;
  for (std::size_t i = 2, scale = 100; i < q.size(); ++i, scale /= 10) {
    if (q[i] < '0' || q[i] > '9') return std::nullopt;
    value += (q[i] - '0') * static_cast<int>(scale);
  }
  if (value > 1000) return std::nullopt;
  return value;
}

// Whether the ranges of an Accept header admit type/subtype: the most
// specific range that matches it decides, and a weight of 0 refuses.
// Ranges that cannot be read are passed over.
bool admits(std::string_view accept, std::string_view type, std::string_view subtype) {
  int best = -1;  // 0 for */*, 1 for type/*, 2 for type/subtype
  int q = 0;
  while (!accept.empty()) {
    skipSpace(accept);
    std::optional<MediaType> range = takeMediaType(accept);
    skipSpace(accept);
    if (range && !accept.empty() && accept.front() != ',') range.reset();
    // Up to the next comma: what is left of a range that cannot be read.
    const std::size_t comma = accept.find(',');
    accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
    if (!range) continue;
    int specific = -1;
    if (beast::iequals(range->type, type) && beast::iequals(range->subtype, subtype)) {
      specific = 2;
    } else if (beast::iequals(range->type, type) && range->subtype == "*") {
      specific = 1;
    } else if (range->type == "*" && range->subtype == "*") {
      specific = 0;
    }
    if (specific <= best) continue;
    std::optional<int> w = 1000;
    for (const auto& [name, value] : range->params) {
      if (beast::iequals(name, "q")) w = weight(value);
    }
    if (!w) continue;
    best = specific;
    q = *w;
  }
  return best >= 0 && q > 0;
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
  std::chrono::seconds retryAfter{0};  // a Retry-After header when not 0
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

// The tool calls: a fixed set of workers runs them, and at most `waiting`
// more wait their turn. The worker that went idle last takes the next
// call, so that while few calls come at once the same few workers, and the
// connections to the service they keep, serve them all.
class Calls {
 public:
  Calls(unsigned workers, std::size_t waiting) : waiting_(waiting) {
    for (unsigned i = 0; i < workers; ++i) {
      workers_.push_back(std::make_unique<Worker>());
      threads_.emplace_back([this, w = workers_.back().get()] { work(*w); });
    }
  }
  // Waits for the calls that run; those still waiting are dropped.
  ~Calls() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
    }
    for (const auto& w : workers_) w->wake.notify_one();
    for (std::thread& t : threads_) t.join();
  }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Takes a call; false when every worker is busy and the queue is full.
  bool Post(std::function<void()> call) {
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->call = std::move(call);
      lock.unlock();
      w->wake.notify_one();
      return true;
    }
    if (queue_.size() >= waiting_) return false;
    queue_.push_back(std::move(call));
    return true;
  }

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> call;  // guarded by mu_: handed to this worker
  };

  void work(Worker& w) {
    std::unique_lock lock(mu_);
    while (true) {
      std::function<void()> call = std::move(w.call);
      w.call = nullptr;
      if (!call && !queue_.empty()) {
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      if (call) {
        lock.unlock();
        // A call turns its own failures into answers; what still escapes
        // loses that call, not the worker.
        try {
          call();
        } catch (...) {
        }
        call = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) return;
      idle_.push_back(&w);
      w.wake.wait(lock, [&] { return w.call || stopping_; });
      if (!w.call) idle_.erase(std::find(idle_.begin(), idle_.end(), &w));
    }
  }

  const std::size_t waiting_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<Worker*> idle_;                // guarded by mu_; the last to go idle at the back
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

class Connection;

// The connections that hold no call (waiting for a request, or reading
// one), in the order they came to be so. At the cap a new client takes the
// place of the first: the client that has gone longest without a call is
// slow, idle or gone, and no call of its is lost. Used on the network
// thread only.
struct Roster {
  using List = std::list<std::weak_ptr<Connection>>;
  List waiting;
  // Closes the first connection; false when every connection holds a call.
  bool Shed();
  bool Empty() const { return waiting.empty(); }
};

// The listening socket and what every connection reads.
struct Endpoint {
  Server& server;
  const HTTPOptions& options;
  std::string boundAddress;  // the address bound, for the Host check
  int port = 0;
  // Messages are read into answers here, and tool calls handed on to calls.
  asio::thread_pool& readers;
  Calls& calls;
  const std::function<void(const std::string& line)>& warn;
  std::size_t cap = kMaxConnections;
  // Counted from the moment one is taken until it ends or gives up its
  // place (see Roster).
  std::atomic<std::size_t> connections{0};
  Roster roster;
  std::set<std::string> noted;  // what has been said once; network thread
  // Messages larger than kSmallMessage are read here, two at a time: one
  // may take seconds of processor time, and its values many times its
  // size.
  asio::thread_pool largeReaders{2};
  // Says line to the operator the first time a kind of trouble comes up,
  // and never again: it may come up with every client.
  void Note(const std::string& kind, const std::string& line) {
    if (noted.insert(kind).second) warn(line);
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
  if (hasField(head, "Transfer-Encoding") && !beast::iequals(field(head, "Transfer-Encoding"), "chunked")) {
    return jsonError(400, "Bad Request: the only transfer coding is chunked", true);
  }
  return std::nullopt;
}

// The headers that repeat what the message says (its revision, method and
// name) are compared with it, so each is one line: a proxy that reads the
// last line, or all of them joined, would route on a value other than the
// one compared.
std::optional<Answer> repeatedHeader(const Head& head) {
  for (const std::string_view name : {"MCP-Protocol-Version", "Mcp-Method", "Mcp-Name"}) {
    if (head.count(beast::string_view(name.data(), name.size())) > 1) {
      return Answer{400, ErrorAnswer(Value(), kHeaderMismatch,
                                     "Header mismatch: more than one " + std::string(name) + " header")};
    }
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
  if (!AcceptsJSONAndEventStream(field(head, "Accept"))) {
    return jsonError(406, "Not Acceptable: the client must accept application/json and text/event-stream");
  }
  if (!IsJSONMediaType(field(head, "Content-Type"))) {
    return jsonError(415, "Unsupported Media Type: messages are application/json");
  }
  if (auto repeated = repeatedHeader(head)) return repeated;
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
  // The call is known: a client gone already cancels it at once.
  void follow(std::function<void()> end) {
    std::lock_guard lock(mu);
    cancel = std::move(end);
    if (gone) cancel();
  }
};

// What the server compares with the message: the headers that repeat
// its revision, method and name.
Headers headersOf(const Head& head) {
  const auto header = [&](std::string_view name) {
    return hasField(head, name) ? std::optional<std::string>(field(head, name)) : std::nullopt;
  };
  return {header("MCP-Protocol-Version"), header("Mcp-Method"), header("Mcp-Name")};
}

// A job's answer with the HTTP status its job gives it, 202 when there is
// none.
Answer answerOf(const Server::Job& job, std::string answer) {
  if (answer.empty()) return {202, {}};
  switch (job.status) {
    case Server::Status::BadRequest: return {400, std::move(answer)};
    case Server::Status::NotFound: return {404, std::move(answer)};
    case Server::Status::OK: break;
  }
  return {200, std::move(answer)};
}

// A tool call that found every worker busy and the queue full; busy gives
// its error answer.
Answer busyAnswer(const std::function<std::string()>& busy) {
  Answer a{503, busy ? busy() : ErrorAnswer(Value(), kServerBusy, "Server busy: too many calls at once; try again later")};
  a.retryAfter = kRetryAfter;
  return a;
}

Answer internalError(const std::exception_ptr& thrown) {
  std::string why = "Internal error";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    why += std::string(": ") + e.what();
  } catch (...) {
  }
  return {500, ErrorAnswer(Value(), kInternalError, why)};
}

// One client connection: requests read one at a time, each within the
// request deadline, and answered in order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Endpoint& endpoint) : stream_(std::move(socket)), endpoint_(endpoint) {
    buffer_.max_size(kBufferLimit);
    ++endpoint_.connections;
  }
  // May run on any thread: a connection is in the roster only while a
  // read of the network thread holds it.
  ~Connection() { release(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() { awaitRequest(); }

  // Gives this connection's place to a new client: it is closed at once,
  // and the read that held it ends.
  void Shed() {
    enroll(nullptr);
    release();
    stream_.close();
  }

 private:
  const HTTPOptions& options() const { return endpoint_.options; }

  // Puts this connection at the end of the roster, or takes it off
  // (nullptr); where it is already, it keeps its place. Every read that
  // ends on the network thread without another takes it off.
  void enroll(Roster::List* list) {
    if (list == list_) return;
    if (list_) list_->erase(place_);
    list_ = list;
    if (list_) place_ = list_->insert(list_->end(), weak_from_this());
  }

  void release() {
    if (counted_) --endpoint_.connections;
    counted_ = false;
  }

  // An idle connection is given keepAlive to begin its next request; a
  // request already buffered (pipelined) is read at once.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHead();
    enroll(&endpoint_.roster.waiting);
    stream_.expires_after(options().keepAlive);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->enroll(nullptr);
      self->buffer_.commit(n);
      self->readHead();
    });
  }

  void readHead() {
    enroll(&endpoint_.roster.waiting);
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
    if (head.version() >= 11 && beast::iequals(field(head, "Expect"), "100-continue")) {
      continue_ = std::make_unique<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *continue_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->enroll(nullptr);
        self->readBody();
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
    enroll(nullptr);
    if (!stream_.socket().is_open()) return;  // given up for a new client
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

  // The message is read into its answer on a reader beside the network
  // thread, and a tool call then waits for a worker; the answer comes back
  // to this connection's thread. Meanwhile the connection goes on reading
  // (see watch).
  void dispatch() {
    enroll(nullptr);
    stream_.expires_never();
    auto request = std::make_shared<Request>(parser_->release());
    closeAfter_ = !request->keep_alive();
    departure_ = std::make_shared<Departure>();
    calling_ = true;
    watch();
    asio::thread_pool& readers =
        request->body().size() <= kSmallMessage ? endpoint_.readers : endpoint_.largeReaders;
    asio::post(readers, [self = shared_from_this(), request = std::move(request), departure = departure_] {
      self->accept(*request, departure);
    });
  }

  // Ids belong to many clients here, so a cancellation cannot name a call;
  // a client that closes its connection cancels its call instead.
  void accept(Request& request, const std::shared_ptr<Departure>& departure) {
    std::optional<Server::Job> job;
    try {
      const Headers headers = headersOf(request.base());
      job = endpoint_.server.Accept(request.body(), false, &headers);
      // What the message holds is in the job now; its text goes before
      // the call waits.
      std::string().swap(request.body());
      if (!job->slow) return finish(answerOf(*job, job->run()));
    } catch (...) {
      return finish(internalError(std::current_exception()));
    }
    departure->follow(job->cancel);
    const std::function<std::string()> busy = job->busy;
    const bool taken = endpoint_.calls.Post([self = shared_from_this(), job = std::move(*job)] {
      Answer answer;
      try {
        answer = answerOf(job, job.run());
      } catch (...) {
        answer = internalError(std::current_exception());
      }
      self->finish(std::move(answer));
    });
    if (!taken) finish(busyAnswer(busy));
  }

  // Hands the answer back to the network thread.
  void finish(Answer answer) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), answer = std::move(answer)]() mutable {
      self->answered(std::move(answer));
    });
  }

  void answered(Answer answer) {
    calling_ = false;
    departure_.reset();
    answer.close = answer.close || closeAfter_;
    pending_ = std::move(answer);
    if (!reading_) return replyPending();
    // The watch's read ends first, and replies.
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void replyPending() {
    Answer answer = std::move(*pending_);
    pending_.reset();
    // A client that has closed its end may still read the answer, but
    // sends nothing more.
    answer.close = answer.close || peerGone_;
    reply(std::move(answer));
  }

  // While a call runs the connection goes on reading, into its buffer and
  // within its limit, so that the client's end of stream or reset is seen
  // also behind the start of a next request: a client that leaves cancels
  // its call. A half-close counts as leaving, as Go's server and nginx take
  // it. Only a buffer filled with a next request's head ends the watch.
  void watch() {
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (!calling_ || peerGone_ || room == 0) return;
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(std::min<std::size_t>(room, 4096)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->reading_ = false;
                              self->buffer_.commit(n);
                              if (ec && ec != asio::error::operation_aborted) {
                                self->peerGone_ = true;
                                if (self->departure_) self->departure_->leave();
                              }
                              if (self->calling_) return self->watch();
                              if (self->pending_) self->replyPending();
                            });
  }

  void reply(Answer answer) {
    enroll(nullptr);
    response_ = std::make_unique<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(answer.status), 11);
    if (!answer.body.empty()) response_->set(bhttp::field::content_type, "application/json");
    if (answer.allowPost) response_->set(bhttp::field::allow, "POST");
    if (answer.retryAfter.count() > 0) response_->set(bhttp::field::retry_after, std::to_string(answer.retryAfter.count()));
    response_->body() = std::move(answer.body);
    response_->keep_alive(!answer.close);
    response_->prepare_payload();
    closeAfterWrite_ = answer.close;
    serializer_.emplace(*response_);
    writeSome();
  }

  // An answer's write is bounded by its progress, not by its length: a
  // client that goes on taking it gets all of it, however long, and one
  // that takes nothing for ioTimeout is dropped.
  void writeSome() {
    stream_.expires_after(options().ioTimeout);
    bhttp::async_write_some(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!self->serializer_->is_done()) return self->writeSome();
      self->serializer_.reset();
      self->response_.reset();
      if (self->closeAfterWrite_) return self->linger();
      self->awaitRequest();
    });
  }

  // Half-closes and reads what the client still sends, dropping it, until
  // it closes too or kLinger passes.
  void linger() {
    enroll(&endpoint_.roster.waiting);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->enroll(nullptr);
      self->drain();
    });
  }

  beast::tcp_stream stream_;
  Endpoint& endpoint_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<bhttp::response<bhttp::empty_body>> continue_;
  std::unique_ptr<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  bool closeAfterWrite_ = false;
  // The request being answered: the connection ends after its answer.
  bool closeAfter_ = false;
  // A call runs (or waits for a worker) for the request read last.
  bool calling_ = false;
  std::shared_ptr<Departure> departure_;  // the call's, while it runs
  std::optional<Answer> pending_;         // the call's answer, until the watch's read has ended
  bool reading_ = false;                  // the watch's read is under way
  bool peerGone_ = false;                 // the client has closed its end or reset
  bool counted_ = true;                   // in Endpoint::connections
  Roster::List* list_ = nullptr;          // where it is in the roster, if anywhere
  Roster::List::iterator place_;
};

bool Roster::Shed() {
  while (!waiting.empty()) {
    const std::shared_ptr<Connection> c = waiting.front().lock();
    if (!c) {
      waiting.pop_front();
      continue;
    }
    c->Shed();
    return true;
  }
  return false;
}

// Takes new clients. The accept loop goes on whatever a handler throws, and
// says why a client could not be taken once for each reason.
class Listener {
 public:
  Listener(asio::io_context& io, tcp::acceptor& acceptor, Endpoint& endpoint)
      : acceptor_(acceptor), endpoint_(endpoint), retry_(io) {}

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      armed_ = false;
      bool now = false;
      try {
        now = take(ec, std::move(socket));
      } catch (const std::exception& e) {
        endpoint_.Note(std::string("throw ") + e.what(), std::string(kCannotAccept) + e.what() + kGoingOn);
      } catch (...) {
      }
      if (now) return Accept();
      later();
    });
    armed_ = true;
  }

  // After a handler has thrown out of the network thread's loop: whatever
  // was under way, accepting goes on.
  void Resume() {
    if (!armed_) later();
  }

 private:
  static constexpr const char* kCannotAccept = "kivuro-mcp: 接続を受け付けられません: ";
  static constexpr const char* kGoingOn = "（受け付けは続けます。同じ理由ではもう表示しません）";

  // Whether the next client may be taken at once.
  bool take(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      endpoint_.Note("accept " + ec.to_string(), std::string(kCannotAccept) + ec.message() + kGoingOn);
      // Out of descriptors: one that a connection without a call holds
      // goes to the client waiting.
      const bool descriptors =
          ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
      return descriptors && endpoint_.roster.Shed();
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // At the cap the new client takes a place (see Roster); where there is
    // none, it gets in all the same, and the next waits.
    if (endpoint_.connections >= endpoint_.cap) {
      endpoint_.Note("cap", "kivuro-mcp: 同時接続数が上限の " + std::to_string(endpoint_.cap) +
                                " に達しました。呼び出し中でない接続を古いものから閉じて、新しい接続を受け付けます");
      endpoint_.roster.Shed();
    }
    std::make_shared<Connection>(std::move(socket), endpoint_)->Start();
    return room();
  }

  // Whether a new client can be taken now.
  bool room() const { return endpoint_.connections < endpoint_.cap || !endpoint_.roster.Empty(); }

  // Tries again shortly; with every connection holding a call at the cap,
  // once one has ended.
  void later() {
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](beast::error_code) {
      armed_ = false;
      if (!room()) return later();
      Accept();
    });
    armed_ = true;
  }

  tcp::acceptor& acceptor_;
  Endpoint& endpoint_;
  asio::steady_timer retry_;
  bool armed_ = false;  // an accept or a retry is under way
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
  const auto badPort = [&] { return errors::Error::New("ポート番号が不正です: " + std::string(text)); };
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {  // a port alone
    const auto port = http::Decimal(text, 65535);
    if (!port) return badPort();
    options.port = static_cast<int>(*port);
    return {};
  }
  const std::optional<http::HostPort> named = http::SplitHostPort(text);
  if (!named) {
    // The port is at fault when the text splits well without it.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && http::SplitHostPort(text.substr(0, colon))) return badPort();
    return errors::Error::New("アドレスが不正です: " + std::string(text));
  }
  if (!named->port) return badPort();
  options.host = named->host;
  options.port = *named->port;
  return {};
}

bool IsJSONMediaType(std::string_view contentType) {
  std::string_view rest = contentType;
  skipSpace(rest);
  const std::optional<MediaType> m = takeMediaType(rest);
  skipSpace(rest);
  return m && rest.empty() && beast::iequals(m->type, "application") && beast::iequals(m->subtype, "json");
}

bool AcceptsJSONAndEventStream(std::string_view accept) {
  if (accept.find_first_not_of(" \t") == std::string_view::npos) return true;  // no preference stated
  return admits(accept, "application", "json") && admits(accept, "text", "event-stream");
}

std::string Refusal(const HTTPOptions& options, std::string_view boundAddress, int port, std::string_view host,
                    std::string_view origin) {
  // A page on another site that a rebound name leads to this server sends
  // that name as Host; a bound non-loopback address was chosen by the user
  // for other names to reach it.
  if (http::IsLoopback(options.host)) {
    const std::optional<http::HostPort> named = http::SplitHostPort(host);
    const auto address = named ? unmapped(http::AddressOf(named->host)) : std::nullopt;
    const bool ours = named && (beast::iequals(named->host, "localhost") ||
                                (address && address == unmapped(http::AddressOf(boundAddress))));
    if (!ours || named->port.value_or(80) != port) return "Host not allowed: " + std::string(host);
  }
  if (origin.empty()) return {};
  if (std::find(options.allowedOrigins.begin(), options.allowedOrigins.end(), origin) !=
      options.allowedOrigins.end()) {
    return {};
  }
  const std::string o = boost::algorithm::to_lower_copy(std::string(origin));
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
  // Before anything is opened: the cap is made from what is left.
  const std::optional<std::uint64_t> descriptors = sys::RaiseDescriptorLimit();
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

  const unsigned workers = std::max(1u, options.workers);
  // Reading a message costs processor time only.
  asio::thread_pool readers(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  Calls calls(workers, options.maxQueued);
  Endpoint endpoint{server, options, bound.address().to_string(), bound.port(), readers, calls, warn,
                    connectionCap(descriptors, workers), {0}, {}, {}};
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
      listener.Resume();
      io.run();
      break;
    } catch (const std::exception& e) {
      warn(std::string("kivuro-mcp: ") + e.what());
    } catch (...) {
    }
  }
  readers.join();
  return errors::Error::New("the HTTP server stopped");
}

}  // namespace mcp
