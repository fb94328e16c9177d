// kivuro-mcp --http as operators run it: health probes that come by a pod's
// address, pages of other origins and their preflights, a drain on SIGTERM,
// the access log, and a bind that fails with its reason. Real processes over
// raw sockets on 127.0.0.1, compared byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "mcp/value.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_child.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace std::chrono_literals;
using kt::replaceAll;

// The constructor matches this at the start of the child's first line and reads the port from the
// digits that follow it.
constexpr std::string_view kListening = "待ち受けています: http://127.0.0.1:";
// Compared as a whole line, so the count of 1 is part of the check: at the signal only the held
// call may still be running.
constexpr std::string_view kDrainStarts =
    "終了を求められました。実行中の呼び出し 1 件が終わりしだい終了します（もう一度求めると直ちに終了します）";

// kivuro-mcp --http on a free port of 127.0.0.1, asking the service at
// baseURL, with these flags besides.
class Server {
 public:
  // Port 0 lets the system pick a free port, so the real one is known only from the child's
  // listening line. Reading that line also makes the constructor wait until the server accepts
  // connections, and takes the line off standard error, so a test's first ReadErrLine gets what
  // comes after it.
  Server(const std::string& baseURL, const std::vector<std::string>& flags) {
    std::vector<std::string> argv{kt::McpBinary(), "--http", "127.0.0.1:0"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child = std::make_unique<kt::McpChild>(argv, baseURL);
    const auto line = child->ReadErrLine();
    if (!line || line->rfind(kListening, 0) != 0) throw std::runtime_error("no listening line: " + line.value_or(""));
    port = std::stoi(line->substr(kListening.size()));
  }

  // The caller owns the descriptor and closes it.
  int connect() const { return kt::connectTo("127.0.0.1", port); }
  // "{host}" and "{port}" in a request are the server's.
  std::string fill(const std::string& request) const {
    return replaceAll(replaceAll(request, "{host}", "127.0.0.1:{port}"), "{port}", std::to_string(port));
  }

  std::unique_ptr<kt::McpChild> child;
  int port = 0;
};

// An answer read whole off a connection: its head, without the
// Content-Length of a body (the framing tests check those), and its body.
struct Seen {
  std::string head, body;
  // Counted before Content-Length is taken out of the head, so it can be compared with bytesSent
  // in the access log.
  std::size_t bytes = 0;  // as sent, head and body
};

// Sends the request and reads one answer, until it is whole, the peer closes or the time is up. An
// empty request sends nothing and only collects the answer to something sent earlier. The
// descriptor stays open, so a connection can be used for several requests in turn.
Seen answerTo(int fd, const std::string& request, std::chrono::milliseconds timeout = 10s) {
  if (!request.empty()) kt::sendAll(fd, request);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::size_t headEnd = std::string::npos, length = 0;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    // Runs its body once, on the pass where the blank line is first seen. An answer without a
    // Content-Length keeps length 0 and ends at its head.
    if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
      std::smatch m;
      // A named string, because the matches in m point into it and are read after the search.
      const std::string head = got.substr(0, headEnd);
      if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)"))) length = std::stoul(m[1]);
    }
    // The 4 is the blank line's "\r\n\r\n": with headEnd 60 and a length of 11, the answer is
    // whole at 75 bytes.
    if (headEnd != std::string::npos && got.size() >= headEnd + 4 + length) break;
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at even when nothing arrives; an
    // interrupted poll is simply tried again.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // What did arrive is kept behind the marker, so a failed comparison shows it. The drain test
  // expects the marker with nothing after it: a connection closed without a byte.
  if (headEnd == std::string::npos) return {"(no answer) " + got, "", got.size()};
  std::string head = got.substr(0, headEnd + 4);
  // Only a length above 0 is taken out: "Content-Length: 0" stays in the head, and the expected
  // heads of empty answers spell it out.
  if (length > 0) head = std::regex_replace(head, std::regex("Content-Length: [0-9]+\r\n"), "");
  return {head, got.substr(headEnd + 4, length), headEnd + 4 + length};
}

// extra is whole header lines, each with its own "\r\n". The length is taken before Server::fill
// runs, so a body must not hold "{host}" or "{port}": replacing them would make the length wrong.
std::string post(const std::string& body, const std::string& extra = "", const std::string& host = "{host}") {
  return "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

// meta goes inside params, right after arguments, so it has to begin with a comma, as the access
// log test's traced does.
std::string suggest(int id, const std::string& meta = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"suggest_stations","arguments":{"query":"新宿"})" + meta + "}}";
}

// Heads are compared as one string, so the order of these lines counts as well as their text.
constexpr std::string_view kCORS =
    "Access-Control-Allow-Origin: {origin}\r\nAccess-Control-Expose-Headers: Retry-After\r\nVary: Origin\r\n";

// The origin may hold "{port}" itself; the test fills it in later, along with the rest of the
// expected head.
std::string cors(const std::string& origin) { return replaceAll(std::string(kCORS), "{origin}", origin); }

TEST(McpOperate, ProbesOriginsAndPreflights) {
  kt::FakeService svc;
  // Written as a person may write it; browsers send https://app.example.
  Server server(svc.baseURL(), {"--allow-origin", "HTTPS://App.Example/", "--access-log=false"});
  // Only the Host header names the pod: the connection itself still goes to 127.0.0.1.
  const std::string pod = "Host: 10.0.0.5:{port}\r\n";
  // Left without its closing blank line, so that each row can add its Origin and end the head.
  const std::string preflight =
      "OPTIONS /mcp HTTP/1.1\r\nHost: {host}\r\nAccess-Control-Request-Method: POST\r\n"
      "Access-Control-Request-Headers: content-type,mcp-protocol-version\r\n";
  const std::string allowedPreflight =
      "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Methods: POST\r\nAccess-Control-Allow-Headers: Content-Type, "
      "Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name\r\nAccess-Control-Max-Age: 7200\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // Ends in "\r\n" where the refused request had no body, and in unread where a ping's body was
  // sent with it.
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\n";
  // A body left unread is never read as the next request.
  const std::string unread = "Connection: close\r\n\r\n";
  struct Row {
    std::string name, request, head;
  };
  // The rows also fix the order of the checks. A foreign Host is refused before path and method
  // are looked at: POST /healthz is 403 by the pod's address but 405 by the server's own. Of the
  // loopback origins only those with the server's own port pass, by address or as localhost; port
  // 3000 is refused.
  const std::vector<Row> rows = {
      {"liveness by a pod's address", "GET /healthz HTTP/1.1\r\n" + pod + "\r\n", ok},
      {"readiness by a pod's address", "GET /readyz HTTP/1.1\r\n" + pod + "\r\n", ok},
      {"a probe as HEAD", "HEAD /readyz?full HTTP/1.1\r\n" + pod + "\r\n", ok},
      {"a probe from a page of another site",
       "GET /healthz HTTP/1.1\r\nHost: evil.example\r\nOrigin: https://evil.example\r\n\r\n", ok},
      {"a call by a pod's address", post(ping(1), "", "10.0.0.5:{port}"), forbidden + unread},
      {"another path by a pod's address", "GET /metrics HTTP/1.1\r\n" + pod + "\r\n", forbidden + "\r\n"},
      {"a POST to a probe by a pod's address", "POST /healthz HTTP/1.1\r\n" + pod + "Content-Length: 0\r\n\r\n",
       forbidden + "\r\n"},
      {"a POST to a probe", "POST /healthz HTTP/1.1\r\nHost: {host}\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nAllow: GET, HEAD\r\n\r\n"},
      {"a GET of the endpoint", "GET /mcp HTTP/1.1\r\nHost: {host}\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nAllow: OPTIONS, POST\r\n\r\n"},
      {"OPTIONS without an Origin", "OPTIONS /mcp HTTP/1.1\r\nHost: {host}\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nAllow: OPTIONS, POST\r\n\r\n"},
      {"a preflight of an allowed origin", preflight + "Origin: https://app.example\r\n\r\n",
       allowedPreflight + cors("https://app.example") + "\r\n"},
      {"a preflight of the server's own origin", preflight + "Origin: http://127.0.0.1:{port}\r\n\r\n",
       allowedPreflight + cors("http://127.0.0.1:{port}") + "\r\n"},
      {"a preflight of the server's own origin by name", preflight + "Origin: http://localhost:{port}\r\n\r\n",
       allowedPreflight + cors("http://localhost:{port}") + "\r\n"},
      {"a preflight of another loopback port", preflight + "Origin: http://localhost:3000\r\n\r\n",
       forbidden + "\r\n"},
      {"a preflight of another site", preflight + "Origin: https://evil.example\r\n\r\n", forbidden + "\r\n"},
      {"a preflight of the allowed site over http", preflight + "Origin: http://app.example\r\n\r\n",
       forbidden + "\r\n"},
      {"a call of an allowed origin", post(ping(1), "Origin: https://app.example\r\n"),
       json + cors("https://app.example") + "\r\n"},
      {"a call of the server's own origin", post(ping(1), "Origin: http://127.0.0.1:{port}\r\n"),
       json + cors("http://127.0.0.1:{port}") + "\r\n"},
      {"a call of another loopback port", post(ping(1), "Origin: http://127.0.0.1:3000\r\n"), forbidden + unread},
      {"a call of another site", post(ping(1), "Origin: https://evil.example\r\n"), forbidden + unread},
      // A page may read why its call was refused.
      {"a refused call of an allowed origin",
       replaceAll(post(ping(1), "Origin: https://app.example\r\n"), "application/json", "text/plain"),
       "HTTP/1.1 415 Unsupported Media Type\r\nContent-Type: application/json\r\n" + cors("https://app.example") +
           unread},
  };
  for (const Row& row : rows) {
    // A connection for each row, since some answers close theirs.
    const int fd = server.connect();
    ASSERT_GE(fd, 0) << row.name;
    EXPECT_EQ(answerTo(fd, server.fill(row.request)).head, server.fill(row.head)) << row.name;
    ::close(fd);
  }
}

// On SIGTERM the calls in flight are answered while readiness fails and
// every new request, on a new or an open connection, is sent away at once;
// then the process exits 0. A second signal ends it at once. SIGINT (a
// terminal's Ctrl+C) does as SIGTERM does.
TEST(McpOperate, DrainOnSIGTERM) {
  const std::string unavailable =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\nConnection: close\r\n\r\n";
  struct Case {
    int signal;
    bool again;
  };
  // The first case drains to the end; the second cuts the drain short with a repeated signal.
  for (const auto [signal, again] : {Case{SIGTERM, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(std::string(strsignal(signal)) + (again ? ", twice" : ", once"));
    kt::FakeService svc;
    // Shared by the fake's reply and the test: the service's answer is held back until the gate is
    // opened, which keeps the call in flight for as long as the test needs.
    auto gate = std::make_shared<kt::Gate>();
    kt::Reply held = kt::JSON(R"({"stations": []})");
    held.gate = gate;
    svc.on("/api/v1/locations/suggest", held);
    Server server(svc.baseURL(), {"--access-log=false"});
    const int idle = server.connect(), busy = server.connect();
    // Once this ping is answered, idle is an open connection with nothing running on it, so the
    // drain counts only the call on busy.
    ASSERT_EQ(answerTo(idle, server.fill(post(ping(1)))).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    kt::sendAll(busy, server.fill(post(suggest(2))));
    // The signal must not go out before the call has reached the service, or the drain might find
    // nothing in flight.
    gate->WaitReached();
    ::kill(server.child->Pid(), signal);
    // Waiting for this line puts what follows after the start of the drain. Without it the probes
    // could still meet a ready server, and a second signal sent while the first is pending could
    // be merged with it.
    EXPECT_EQ(server.child->ReadErrLine(), kDrainStarts);
    if (again) {
      ::kill(server.child->Pid(), signal);
      // SIGINT is 2, so 130 is expected. The gate is still shut here: the process has to leave
      // without waiting for the call.
      EXPECT_EQ(server.child->Wait(5s), 128 + signal);
      EXPECT_EQ(answerTo(busy, "", 1s).head, "(no answer) ");
      ::close(idle);
      ::close(busy);
      continue;
    }
    struct Row {
      std::string name, request, head;
    };
    // A draining server takes nothing more on any connection.
    const std::vector<Row> rows = {
        {"readiness", "GET /readyz HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"liveness", "GET /healthz HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"a call on a new connection", post(ping(3)), unavailable},
    };
    for (const Row& row : rows) {
      const int fd = server.connect();
      EXPECT_EQ(answerTo(fd, server.fill(row.request)).head, row.head) << row.name;
      ::close(fd);
    }
    // The connection that served the ping before the signal: being open already earns it no
    // further call.
    const Seen refused = answerTo(idle, server.fill(post(ping(4))));
    EXPECT_EQ(refused.head, unavailable) << "a call on an open connection";
    EXPECT_EQ(refused.body,
              R"({"jsonrpc":"2.0","error":{"code":-31000,"message":"Server shutting down: ask another instance, or again later"}})");
    // Opened only after the refusals are checked, because the held call is what keeps the draining
    // process alive.
    gate->Open();
    // Nothing is sent: this is the answer to call 2, sent before the signal.
    const Seen answer = answerTo(busy, "");
    EXPECT_EQ(answer.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");
    // Finding the text at position 0 means the body starts with it; the content itself is not
    // compared.
    EXPECT_EQ(answer.body.rfind(R"({"jsonrpc":"2.0","id":2,"result":{"content":)", 0), 0u) << answer.body;
    EXPECT_EQ(server.child->ReadErrLine(), "実行中の呼び出しがすべて終わりました。終了します");
    EXPECT_EQ(server.child->Wait(10s), 0);
    ::close(idle);
    ::close(busy);
  }
}

// One JSON line per request on standard error, with what the request was,
// what it cost and how it ended.
TEST(McpOperate, AccessLog) {
  kt::FakeService svc;
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": [{"id": "jr:shinjuku", "name": "新宿"}]})"));
  // Makes departure_board fail at its second step: the station is found by the first request and
  // its departures get a 404, hence serviceRequests 2 and isError true in its line.
  svc.on("/api/v1/stations/jr:shinjuku/departures", kt::JSON("gone", 404));
  // The log is on without any flag; the other tests turn it off, which keeps its lines from mixing
  // with those they read.
  Server server(svc.baseURL(), {});
  const int fd = server.connect();
  ASSERT_GE(fd, 0);
  sockaddr_in self{};
  socklen_t n = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n);
  // The client's own end of the connection is what the server logs as its peer. Since all rows
  // share this one connection, the value holds for each of them.
  const std::string peer = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
  const std::string traced =
      R"(,"_meta":{"traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"})";
  struct Row {
    std::string name, request, line;  // the line with {time}, {ms} and {bytes} in place of its values
  };
  // A field that does not apply is absent, not empty: a ping has no tool, the malformed
  // traceparent "00-0-0-0" gives no traceId, and the request refused for its origin has no method.
  // The query "?verbose" is not logged.
  const std::vector<Row> rows = {
      {"a ping", post(ping(1)),
       R"({"time":{time},"peer":"{peer}","request":"POST /mcp","status":200,"method":"ping","durationMs":{ms},"bytesSent":{bytes}})"},
      {"a traced call", post(suggest(2, traced)),
       R"({"time":{time},"peer":"{peer}","request":"POST /mcp","status":200,"method":"tools/call","tool":"suggest_stations",)"
       R"("isError":false,"durationMs":{ms},"serviceRequests":1,"bytesSent":{bytes},"traceId":"4bf92f3577b34da6a3ce929d0e0e4736"})"},
      {"a call that fails", post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"departure_board",)"
                                 R"("arguments":{"station":"新宿"},"_meta":{"traceparent":"00-0-0-0"}}})"),
       R"({"time":{time},"peer":"{peer}","request":"POST /mcp","status":200,"method":"tools/call","tool":"departure_board",)"
       R"("isError":true,"durationMs":{ms},"serviceRequests":2,"bytesSent":{bytes}})"},
      {"a probe", "GET /healthz?verbose HTTP/1.1\r\nHost: 10.0.0.5\r\n\r\n",
       R"({"time":{time},"peer":"{peer}","request":"GET /healthz","status":200,"durationMs":{ms},"bytesSent":{bytes}})"},
      {"a refused request", post(ping(4), "Origin: https://evil.example\r\n"),
       R"({"time":{time},"peer":"{peer}","request":"POST /mcp","status":403,"durationMs":{ms},"bytesSent":{bytes}})"},
  };
  for (const Row& row : rows) {
    // Answer and line are read in step, one line to a request; an extra line would shift every
    // later row.
    const Seen seen = answerTo(fd, server.fill(row.request));
    const auto line = server.child->ReadErrLine();
    ASSERT_TRUE(line) << row.name;
    EXPECT_FALSE(mcp::Parse(*line).second) << row.name << ": " << *line;
    // Only a UTC time with exactly three decimals is replaced. Any other form stays in the line
    // and fails the comparison below.
    std::string shown = std::regex_replace(
        *line, std::regex(R"("time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z")"), R"("time":{time})");
    // Takes a whole or a decimal number, so 12 and 0.345 both become {ms}; the comma is matched
    // and put back.
    shown = std::regex_replace(shown, std::regex(R"("durationMs":[0-9]+(\.[0-9]+)?,)"), R"("durationMs":{ms},)");
    EXPECT_EQ(shown, replaceAll(replaceAll(row.line, "{peer}", peer), "{bytes}", std::to_string(seen.bytes)))
        << row.name;
  }
  ::close(fd);
}

TEST(McpOperate, ABindThatFailsSaysWhy) {
  // Has to outlive the run below, so that the port is still taken when the server tries to bind
  // it.
  const kt::ClosedPort taken;
  const std::string at = "127.0.0.1:" + std::to_string(taken.port());
  EXPECT_TRUE(kt::Matches(kt::RunProgram({kt::McpBinary(), "--http", at}), "",
                          "kivuro-mcp: " + at + " で待ち受けられません: アドレスとポートはほかのプロセスが使っています\n", 1));
}

}  // namespace
