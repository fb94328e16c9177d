// kivuro-mcp --http against a hostile local client, byte by byte over raw
// sockets: names that only look like loopback, framing that a lenient
// server reads two ways, bodies and heads that would grow its memory,
// clients that send too slowly to ever finish, more calls than it has
// workers for, readers that stall and clients that leave.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/http.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_child.hpp"
#include "support/raw_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kt::answers;
using kt::connectTo;
using kt::readAll;
using kt::replaceAll;
using kt::sendAll;

// The process's peak resident memory in KiB.
long peakKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Server {
 public:
  // host: what --http is given, "127.0.0.1" or "localhost". The service is
  // never called unless baseURL names one. shell: commands of /bin/sh to
  // run before the server, in its process (limits).
  explicit Server(const std::string& host, const std::string& baseURL = "http://127.0.0.1:9",
                  const std::string& shell = "")
      : host_(host) {
    std::vector<std::string> argv{kt::McpBinary(), "--http", host + ":0"};
    if (!shell.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", shell + " && exec \"$0\" \"$@\""});
    child_ = std::make_unique<kt::McpChild>(argv, baseURL);
    const auto line = child_->ReadErrLine();
    const std::string prefix = "待ち受けています: http://" + host + ":";
    if (!line || line->rfind(prefix, 0) != 0) throw std::runtime_error("no listening line: " + line.value_or(""));
    port_ = std::stoi(line->substr(prefix.size()));
  }

  int port() const { return port_; }
  int pid() const { return child_->Pid(); }
  int connect() const { return connectTo(host_, port_); }
  kt::McpChild& child() { return *child_; }

  // What the server answers to these bytes sent at once, until it closes.
  std::vector<std::string> exchange(const std::string& bytes) const {
    const int fd = connect();
    if (fd < 0) return {"no connection"};
    sendAll(fd, bytes);
    const std::string got = readAll(fd, 5s);
    ::close(fd);
    return answers(got);
  }

 private:
  std::string host_;
  std::unique_ptr<kt::McpChild> child_;
  int port_ = 0;
};

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) { return "200 " + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) + R"(,"result":{}})"; }

// A POST of ping(id) with these extra header lines ("Name: value\r\n"
// each); "{host}" is replaced by the Host a client names the server with.
std::string post(int id, const std::string& extra = "", const std::string& host = "Host: {host}\r\n") {
  const std::string body = ping(id);
  return "POST /mcp HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// ping(1) sent chunked, its one chunk's size in hex after the prefix.
std::string chunked(const std::string& prefix) {
  const std::string body = ping(1);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%zx", body.size());
  const std::string size = prefix + hex;
  return "POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
         "Connection: close\r\n\r\n" +
         size + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST(McpHttpHostile, EachRequestGetsItsOwnAnswerOrNone) {
  const std::string close = "Connection: close\r\n";
  struct Row {
    std::string name;
    std::string bind;  // the --http host
    std::string request;
    std::vector<std::string> expected;
  };
  const std::string bodyLength = std::to_string(ping(1).size());
  const std::vector<Row> rows = {
      {"a plain call", "127.0.0.1", post(1, close), {pong(1)}},
      {"localhost with the port", "localhost", post(1, close, "Host: localhost:{port}\r\n"), {pong(1)}},
      {"chunked", "127.0.0.1", chunked(""), {pong(1)}},
      {"a rebound name that starts like an address", "127.0.0.1",
       post(1, close, "Host: 127.evil.example:{port}\r\n"), {"403"}},
      {"a rebound name that starts like an address, localhost bind", "localhost",
       post(1, close, "Host: 127.evil.example:{port}\r\n"), {"403"}},
      {"a rebound name that starts like localhost", "127.0.0.1",
       post(1, close, "Host: localhost.evil.example:{port}\r\n"), {"403"}},
      {"another port", "127.0.0.1", post(1, close, "Host: 127.0.0.1:1\r\n"), {"403"}},
      {"an origin that starts like an address", "127.0.0.1", post(1, close + "Origin: http://127.evil.example\r\n"),
       {"403"}},
      {"an origin that starts like an address, localhost bind", "localhost",
       post(1, close + "Origin: http://127.evil.example\r\n"), {"403"}},
      {"an origin that starts like localhost", "127.0.0.1",
       post(1, close + "Origin: http://localhost.evil.example\r\n"), {"403"}},
      {"the null origin", "127.0.0.1", post(1, close + "Origin: null\r\n"), {"403"}},
      {"the server's own origin", "localhost", post(1, close + "Origin: http://localhost:{port}\r\n"), {pong(1)}},
      // A page on another port of this machine is another site.
      {"another loopback port's origin", "localhost", post(1, close + "Origin: http://127.0.0.1:3000\r\n"), {"403"}},
      // The refused request's body is a request of its own; it must not run.
      {"a refused request's body", "127.0.0.1",
       [&] {
         const std::string inner = post(2, close);
         return "POST /mcp HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(replaceAll(inner, "{host}", "127.0.0.1:00000").size()) + "\r\n\r\n" + inner;
       }(),
       {"403"}},
      {"Range on a POST", "127.0.0.1", post(1, close + "Range: bytes=0-15\r\n"), {pong(1)}},
      {"2,700 ranges", "127.0.0.1",
       post(1, close + "Range: bytes=" + [] {
         std::string ranges = "0-0";
         for (int i = 1; i < 2700; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
         return ranges;
       }() + "\r\n"),
       {pong(1)}},
      // Nothing of a GET is left unread, so the connection goes on.
      {"a GET, then a call", "127.0.0.1", "GET /mcp HTTP/1.1\r\nHost: {host}\r\n\r\n" + post(1, close),
       {"405", pong(1)}},
      {"a refused call, then a call", "127.0.0.1", post(1, "Origin: null\r\n") + post(2, close), {"403"}},
      {"three pipelined calls", "127.0.0.1", post(1) + post(2) + post(3, close), {pong(1), pong(2), pong(3)}},
      {"Content-Length and Transfer-Encoding", "127.0.0.1",
       "POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nContent-Length: " + bodyLength +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + bodyLength + "\r\n" + ping(1) + "\r\n0\r\n\r\n",
       {"400"}},
      {"two Hosts", "127.0.0.1", post(1, close + "Host: {host}\r\n"), {"400"}},
      {"a space before the colon", "127.0.0.1", post(1, close + "Origin : http://evil.example\r\n"), {"400"}},
      {"a chunk size with 0x", "127.0.0.1", chunked("0x"), {"400"}},
      {"a chunk size after a space", "127.0.0.1", chunked(" "), {"400"}},
      {"a chunk size with a sign", "127.0.0.1", chunked("+"), {"400"}},
      {"Expect with a forbidden Host", "127.0.0.1",
       post(1, close + "Expect: 100-continue\r\n", "Host: evil.example:{port}\r\n"), {"403"}},
      {"Expect", "127.0.0.1", post(1, close + "Expect: 100-continue\r\n"), {"100", pong(1)}},
      {"Expect with a body too large", "127.0.0.1",
       replaceAll(post(1, close + "Expect: 100-continue\r\n"), "Content-Length: " + bodyLength,
                  "Content-Length: 2000000"),
       {"413"}},
      {"a repeated Content-Length", "127.0.0.1", post(1, close + "Content-Length: " + bodyLength + "\r\n"), {"400"}},
      {"a Content-Length list", "127.0.0.1",
       replaceAll(post(1, close), "Content-Length: " + bodyLength, "Content-Length: " + bodyLength + ", " + bodyLength),
       {"400"}},
      {"a signed Content-Length", "127.0.0.1",
       replaceAll(post(1, close), "Content-Length: ", "Content-Length: +"), {"400"}},
      {"a Content-Length with letters", "127.0.0.1",
       replaceAll(post(1, close), "Content-Length: " + bodyLength, "Content-Length: " + bodyLength + "abc"), {"400"}},
      {"a content coding", "127.0.0.1", post(1, close + "Content-Encoding: gzip\r\n"), {"415"}},
      {"no framing", "127.0.0.1",
       "POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n\r\n" + ping(1), {"411"}},
  };
  std::map<std::string, std::unique_ptr<Server>> servers;
  for (const Row& row : rows) {
    auto& server = servers[row.bind];
    if (!server) server = std::make_unique<Server>(row.bind);
    const std::string port = std::to_string(server->port());
    const std::string host = row.bind == "localhost" ? "localhost:" + port : "127.0.0.1:" + port;
    const std::string request = replaceAll(replaceAll(row.request, "{host}", host), "{port}", port);
    EXPECT_EQ(server->exchange(request), row.expected) << row.name;
  }
}

// Bytes that never make a request the server may hold: each is refused
// (or the connection closed) while the server's peak memory stays put.
TEST(McpHttpHostile, OversizedRequestsAreRefusedBeforeTheyAreHeld) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Row {
    std::string name;
    std::string head;
    std::string piece;  // sent again and again after the head
    std::size_t total;  // bytes of pieces
    std::string tail;   // sent after the pieces
    std::string expected;
  };
  const std::string postHead = "POST /mcp HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  const std::vector<Row> rows = {
      {"8 MiB chunked", postHead + "Transfer-Encoding: chunked\r\n\r\n", chunk, 8 * kMiB, "", "413"},
      {"8 MiB unframed", postHead + "\r\n", std::string(0x10000, ' '), 8 * kMiB, "", "411"},
      {"a 16 MiB header line", postHead + "X-Long: ", std::string(0x10000, 'a'), 16 * kMiB, "", "431"},
      {"10,000 headers", postHead, "a:b\r\n", 10000 * 5, "\r\n", "431"},
  };
  Server server("127.0.0.1");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // The workers and the first buffers, before measuring.
  ASSERT_EQ(server.exchange(replaceAll(post(1, "Connection: close\r\n"), "{host}", host)),
            std::vector<std::string>{pong(1)});
  const long before = peakKiB(server.pid());
  ASSERT_GT(before, 0);
  for (const Row& row : rows) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0) << row.name;
    std::string got;
    std::thread reader([&] { got = readAll(fd, 10s); });
    if (sendAll(fd, replaceAll(row.head, "{host}", host))) {
      for (std::size_t sent = 0; sent < row.total; sent += row.piece.size()) {
        if (!sendAll(fd, row.piece)) break;
      }
      sendAll(fd, row.tail);
    }
    ::shutdown(fd, SHUT_WR);
    reader.join();
    ::close(fd);
    const auto seen = answers(got);
    std::printf("%s: peak memory +%ld KiB\n", row.name.c_str(), peakKiB(server.pid()) - before);
    ASSERT_FALSE(seen.empty()) << row.name;
    EXPECT_EQ(seen.front(), row.expected) << row.name;
    EXPECT_LT(peakKiB(server.pid()) - before, 16 * 1024) << row.name;
  }
}

// Clients that trickle a byte a second cost the server a timer each: a
// call is answered at once beside 300 of them, and each is dropped when
// its request's deadline passes.
TEST(McpHttpHostile, SlowClientsKeepNoOneWaiting) {
  Server server("127.0.0.1");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::thread trickle([&] {
    std::vector<bool> gone(slow.size());
    for (std::size_t byte = 0; !stop && closed < static_cast<int>(slow.size()); ++byte) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (!gone[i] && !sendAll(slow[i], std::string(1, byte < head.size() ? head[byte] : 'x'))) {
          gone[i] = true;
          ++closed;
        }
      }
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_for(2s);
  const auto start = Clock::now();
  const auto answer = server.exchange(replaceAll(post(1, "Connection: close\r\n"), "{host}", host));
  const auto took = Clock::now() - start;
  std::printf("a call beside 300 slow clients: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(answer, std::vector<std::string>{pong(1)});
  EXPECT_LT(took, 2s);
  // The deadline is 10 s from a request's first byte; the byte after it
  // finds the connection closed.
  const auto deadline = Clock::now() + 20s;
  while (closed < static_cast<int>(slow.size()) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  stop = true;
  trickle.join();
  EXPECT_EQ(closed, static_cast<int>(slow.size()));
  for (int fd : slow) ::close(fd);
}

// The media types of a message and of what a client accepts are read as
// type, subtype and parameters, not matched as text.
TEST(McpHttpMediaTypes, ContentTypeAndAccept) {
  struct Row {
    std::string value;
    bool json;
  };
  const Row contentTypes[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/json, text/plain", false},
      {"application/json; charset", false},
      {"application/ json", false},
      {"text/json", false},
      {"", false},
  };
  for (const Row& row : contentTypes) EXPECT_EQ(mcp::IsJSONMediaType(row.value), row.json) << row.value;

  struct AcceptRow {
    std::string value;
    bool both;
  };
  const AcceptRow accepts[] = {
      {"", true},
      {"*/*", true},
      {"application/json, text/event-stream", true},
      {"application/*, text/*", true},
      {"text/event-stream,application/json;q=0.001", true},
      {"garbage, application/json, text/event-stream", true},
      {"application/json, text/event-stream;x=\"a,b\"", true},
      {"application/json", false},
      {"application/jsonx, text/event-stream", false},
      {"application/json-seq, text/event-stream", false},
      {"application/json;q=0, text/event-stream", false},
      {"application/json;q=0, */*", false},
      {"*/*;q=0.000", false},
      {"application/json;q=1.5, text/event-stream", false},
      {"application/json;q=0.0001, text/event-stream", false},
  };
  for (const AcceptRow& row : accepts) {
    EXPECT_EQ(mcp::AcceptsJSONAndEventStream(row.value), row.both) << row.value;
  }
}

TEST(McpHttpAddress, ParseAddress) {
  struct Row {
    std::string text;
    std::string host;  // what it sets, or the error's text
    int port;          // -1: an error
  };
  const Row rows[] = {
      {"8080", "127.0.0.1", 8080},
      {"localhost:80", "localhost", 80},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
      {"[::1]:0", "::1", 0},
      {"70000", "ポート番号が不正です: 70000", -1},
      {"", "ポート番号が不正です: ", -1},
      {"localhost", "ポート番号が不正です: localhost", -1},
      {"localhost:", "ポート番号が不正です: localhost:", -1},
      {"localhost:x", "ポート番号が不正です: localhost:x", -1},
      {"[::1]", "ポート番号が不正です: [::1]", -1},
      {"::1:80", "アドレスが不正です: ::1:80", -1},
      {":80", "アドレスが不正です: :80", -1},
  };
  for (const Row& row : rows) {
    mcp::HTTPOptions options;
    const errors::Error err = mcp::ParseAddress(row.text, options);
    if (row.port < 0) {
      EXPECT_EQ(err.text(), row.host) << row.text;
    } else {
      EXPECT_FALSE(err) << row.text << ": " << err.text();
      EXPECT_EQ(options.host, row.host) << row.text;
      EXPECT_EQ(options.port, row.port) << row.text;
    }
  }
}

// A service that takes requests and never answers them, so that each holds
// a worker of the server's, and that counts the connections the server
// closes: a transfer that is ended closes its connection.
class Holder {
 public:
  Holder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) || ::listen(fd_, 256) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n)) {
      throw std::runtime_error("Holder: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Holder() {
    stop_ = true;
    thread_.join();
    for (const auto& [fd, head] : conns_) ::close(fd);
    ::close(fd_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int held() const { return held_; }
  int hungUp() const { return hungUp_; }
  // Whether the count reaches n within the time.
  static bool Reaches(const std::atomic<int>& count, int n, std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    while (count < n && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return count >= n;
  }
  bool HoldsWithin(int n, std::chrono::milliseconds t) const { return Reaches(held_, n, t); }
  bool HungUpWithin(int n, std::chrono::milliseconds t) const { return Reaches(hungUp_, n, t); }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (const auto& [fd, head] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_[c];
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        std::string& head = conns_[fds[i].fd];
        if (n <= 0) {
          if (head.find("\r\n\r\n") != std::string::npos) ++hungUp_;
          ::close(fds[i].fd);
          conns_.erase(fds[i].fd);
          continue;
        }
        const bool whole = head.find("\r\n\r\n") != std::string::npos;
        head.append(buf, static_cast<std::size_t>(n));
        if (!whole && head.find("\r\n\r\n") != std::string::npos) ++held_;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> held_{0}, hungUp_{0};
  std::map<int, std::string> conns_;  // the request's bytes so far, by connection
  std::thread thread_;
};

std::string callBody(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

std::string postBody(const std::string& body, const std::string& host, const std::string& extra = "") {
  return "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// One answer off a connection, head and body apart; status 0 when none
// came whole in time.
struct Response {
  int status = 0;
  std::string head;  // lower-cased
  std::string body;
};

// Takes an answer from the front of bytes, when it is there whole.
std::optional<Response> takeResponse(std::string& bytes) {
  const auto headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos || bytes.size() < 12) return std::nullopt;
  Response r;
  r.head = bytes.substr(0, headEnd + 2);
  for (char& c : r.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (const auto cl = r.head.find("\r\ncontent-length: "); cl != std::string::npos) {
    length = std::stoul(r.head.substr(cl + 18));
  }
  if (bytes.size() < headEnd + 4 + length) return std::nullopt;
  r.status = std::stoi(bytes.substr(9, 3));
  r.body = bytes.substr(headEnd + 4, length);
  bytes.erase(0, headEnd + 4 + length);
  return r;
}

Response readResponse(int fd, std::chrono::milliseconds timeout) {
  std::string bytes;
  const auto end = Clock::now() + timeout;
  char buf[65536];
  while (true) {
    if (auto r = takeResponse(bytes)) return *r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// Tool calls beyond the workers wait their turn, and beyond the queue are
// answered 503 at once; what does not touch the service is answered while
// every worker is held.
TEST(McpHttpLoad, CallsBeyondTheQueueAreBusyAndTheRestIsAnsweredMeanwhile) {
  Holder service;
  Server server("127.0.0.1", service.baseURL());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const mcp::HTTPOptions defaults;
  const int admitted = static_cast<int>(defaults.workers + defaults.maxQueued);
  const int beyond = 8;
  std::vector<int> calls;
  for (int id = 1; id <= admitted + beyond; ++id) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0);
    calls.push_back(fd);
    ASSERT_TRUE(sendAll(fd, postBody(callBody(id, "suggest_stations", R"({"query":"x"})"), host)));
  }
  ASSERT_TRUE(service.HoldsWithin(static_cast<int>(defaults.workers), 10s));

  // Only the calls beyond the queue are answered, each at once.
  std::map<int, Response> busy;  // by the call's id
  std::vector<std::string> pending(calls.size());
  const auto deadline = Clock::now() + 10s;
  while (static_cast<int>(busy.size()) < beyond && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (int fd : calls) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      char buf[4096];
      if (!fds[i].revents) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n > 0) pending[i].append(buf, static_cast<std::size_t>(n));
      if (auto r = takeResponse(pending[i])) busy[static_cast<int>(i) + 1] = *r;
    }
  }
  EXPECT_EQ(static_cast<int>(busy.size()), beyond);
  for (const auto& [id, r] : busy) {
    EXPECT_EQ(r.status, 503) << id;
    EXPECT_NE(r.head.find("\r\nretry-after: 2\r\n"), std::string::npos) << r.head;
    EXPECT_EQ(r.body.rfind(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
                               std::to_string(mcp::kServerBusy) + ",",
                           0),
              0u)
        << r.body;
  }
  EXPECT_EQ(service.held(), static_cast<int>(defaults.workers));

  for (const std::string& body : {std::string(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})"), ping(2)}) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    ASSERT_TRUE(sendAll(fd, postBody(body, host)));
    const Response r = readResponse(fd, 10s);
    const auto took = Clock::now() - start;
    std::printf("%s with every worker held: %lld ms\n", body.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_LT(took, 2s) << body;
    ::close(fd);
  }

  // Their clients leave: the calls held end, and those waiting never start.
  for (int fd : calls) ::close(fd);
  EXPECT_TRUE(service.HungUpWithin(static_cast<int>(defaults.workers), 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service.held(), static_cast<int>(defaults.workers));
}

// A client that leaves while its call waits for the service ends the call
// and its transfer, however it leaves and whatever it has sent after.
TEST(McpHttpLoad, AClientThatLeavesEndsItsCall) {
  Holder service;
  Server server("127.0.0.1", service.baseURL());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Row {
    std::string name;
    std::string after;  // sent after the call
    enum { Close, HalfClose, Reset } how;
  };
  const Row rows[] = {
      {"a close", "", Row::Close},
      {"a half-close", "", Row::HalfClose},
      {"a reset", "", Row::Reset},
      {"the start of a next request, then a close", "POST /mcp HTTP/1.1\r\nHo", Row::Close},
      {"the start of a next request, then a reset", "POST /mcp HTTP/1.1\r\nHo", Row::Reset},
      {"a whole next request, then a close", postBody(ping(9), host), Row::Close},
  };
  int calls = 0;
  for (const Row& row : rows) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0) << row.name;
    ASSERT_TRUE(sendAll(fd, postBody(callBody(1, "suggest_stations", R"({"query":"x"})"), host))) << row.name;
    ASSERT_TRUE(service.HoldsWithin(++calls, 10s)) << row.name;
    sendAll(fd, row.after);
    std::this_thread::sleep_for(100ms);  // the bytes are read before the client leaves
    const auto start = Clock::now();
    if (row.how == Row::HalfClose) {
      ::shutdown(fd, SHUT_WR);
    } else {
      if (row.how == Row::Reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      ::close(fd);
    }
    EXPECT_TRUE(service.HungUpWithin(calls, 5s)) << row.name;
    std::printf("%s: the transfer ended after %lld ms\n", row.name.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    if (row.how == Row::HalfClose) ::close(fd);
  }
}

// Repeated headers that the server compares with the message are refused
// from the head: nothing runs.
TEST(McpHttpLoad, RepeatedComparedHeadersAreRefused) {
  Holder service;
  Server server("127.0.0.1", service.baseURL());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"suggest_stations","arguments":{"query":"x"},)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
  const std::string version = "MCP-Protocol-Version: 2026-07-28\r\n";
  const std::string method = "Mcp-Method: tools/call\r\n";
  const std::string name = "Mcp-Name: suggest_stations\r\n";
  struct Row {
    std::string name, headers;
  };
  const Row rows[] = {
      {"two names", version + method + name + "Mcp-Name: plan_journey\r\n"},
      {"the same name twice", version + method + name + name},
      {"two methods", version + method + "Mcp-Method: tools/list\r\n" + name},
      {"two versions", version + version + method + name},
      {"two names in other cases", version + method + name + "mcp-name: suggest_stations\r\n"},
  };
  for (const Row& row : rows) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0) << row.name;
    ASSERT_TRUE(sendAll(fd, postBody(body, host, row.headers))) << row.name;
    const Response r = readResponse(fd, 5s);
    EXPECT_EQ(r.status, 400) << row.name;
    EXPECT_NE(r.body.find(R"("code":-32020)"), std::string::npos) << row.name << ": " << r.body;
    ::close(fd);
  }
  // The same message with one line each does run.
  const int fd = server.connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, postBody(body, host, version + method + name)));
  EXPECT_TRUE(service.HoldsWithin(1, 10s));
  ::close(fd);
  EXPECT_EQ(service.held(), 1);
}

// A connection whose receive buffer stays small, so that an answer waits
// in the server rather than in the kernel.
int smallWindow(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An answer of 18 MB: a client that goes on reading gets all of it, though
// it takes longer than the write deadline, and one that reads nothing is
// dropped once that deadline passes without progress.
TEST(McpHttpLoad, AReaderGetsItsWholeAnswerAndAStillOneIsDropped) {
  kt::FakeService service;
  std::string name;
  for (int i = 0; i < 300000; ++i) name += "駅";
  std::string stations;
  for (int i = 0; i < 10; ++i) {
    stations += std::string(i ? "," : "") + R"({"id":"x:)" + std::to_string(i) + R"(","name":")" + name +
                R"(","nameKana":"えき","feedId":"x","feedName":"f","kind":"station"})";
  }
  service.on("/api/v1/locations/suggest", kt::JSON(R"({"stations":[)" + stations + "]}"));
  Server server("127.0.0.1", service.baseURL());
  const std::string request =
      postBody(callBody(1, "suggest_stations", R"({"query":"x"})"), "127.0.0.1:" + std::to_string(server.port()));

  // Takes a megabyte every 4 seconds for 12 seconds, past the deadline of
  // 10, then the rest.
  std::string got;
  std::optional<Response> answer;
  std::thread reader([&] {
    const int fd = smallWindow(server.port());
    if (fd < 0 || !sendAll(fd, request)) return;
    std::vector<char> buf(1 << 20);
    std::string pending;
    for (int round = 0; round < 4 && !answer; ++round) {
      if (round < 3) std::this_thread::sleep_for(4s);
      for (std::size_t took = 0; !answer && (round == 3 || took < buf.size());) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), buf.size() - took % buf.size(), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
        pending.append(buf.data(), static_cast<std::size_t>(n));
        took += static_cast<std::size_t>(n);
        answer = takeResponse(pending);
      }
    }
    ::close(fd);
  });
  const int still = smallWindow(server.port());
  ASSERT_GE(still, 0);
  ASSERT_TRUE(sendAll(still, request));
  std::this_thread::sleep_for(13s);
  const std::string left = readAll(still, 5s);  // what the kernel held, then the end
  ::close(still);
  reader.join();

  ASSERT_TRUE(answer) << got.size() << " bytes";
  EXPECT_EQ(answer->status, 200);
  EXPECT_GT(answer->body.size(), 18'000'000u);
  EXPECT_EQ(answer->body.substr(0, 40), R"({"jsonrpc":"2.0","id":1,"result":{"conte)");
  std::printf("the reader got %zu bytes; the still one %zu\n", got.size(), left.size());
  EXPECT_LT(left.size(), got.size() / 2);
}

// A soft limit on descriptors of 1024 is a common default, and the hard
// limit may be low too: with more clients than the descriptors allow, a
// new client still gets in and its call reaches the service. What it met
// on the way is said once.
TEST(McpHttpLoad, ALowDescriptorLimitStillTakesANewClient) {
  // The clients below need descriptors of this process's own.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 2048));
  ::setrlimit(RLIMIT_NOFILE, &own);

  kt::FakeService service;
  service.on("/api/v1/locations/suggest",
             kt::JSON(R"({"stations":[{"id":"jr:shinjuku","name":"新宿","nameKana":"しんじゅく","feedId":"jr",)"
                      R"("feedName":"odpt.Operator:JR-East","kind":"station"}]})"));
  const std::string call = callBody(1, "suggest_stations", R"({"query":"x"})");
  const std::string station = R"("structuredContent":{"stations":[{"id":"jr:shinjuku")";
  const std::string capReached = "kivuro-mcp: 同時接続数が上限の ";
  struct Row {
    std::string name, shell, body;
    std::string answered;  // a part of the answer's body
    std::string said;      // the start of the line said once
  };
  const Row rows[] = {
      {"soft and hard 256", "ulimit -n 256", call, station, capReached},
      {"soft 32 under a hard 256", "ulimit -S -n 32 && ulimit -H -n 256", call, station, capReached},
      // Too few even for the server's own: accepting runs out of
      // descriptors before the cap, and a connection without a call makes
      // room.
      {"12, below what the server keeps", "ulimit -n 12", ping(1), R"("result":{})",
       "kivuro-mcp: 接続を受け付けられません: "},
  };
  for (const Row& row : rows) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own (UBSan checks a
    // vtable's memory through a pipe): at 12 it reports faults that are not
    // there and ends the server.
    if (row.shell == "ulimit -n 12") continue;
#endif
    Server server("127.0.0.1", service.baseURL(), row.shell);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // Clients that begin a request and go no further; more than the limit.
    std::vector<int> slow;
    for (int i = 0; i < 400; ++i) {
      const int fd = server.connect();
      ASSERT_GE(fd, 0) << row.name;
      sendAll(fd, "P");
      slow.push_back(fd);
    }
    const int fd = server.connect();
    ASSERT_GE(fd, 0) << row.name;
    const auto start = Clock::now();
    ASSERT_TRUE(sendAll(fd, postBody(row.body, host)));
    const Response r = readResponse(fd, 10s);
    const auto took = Clock::now() - start;
    std::printf("%s: a new client beside 400 others: %lld ms\n", row.name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(r.status, 200) << row.name;
    EXPECT_NE(r.body.find(row.answered), std::string::npos) << row.name << ": " << r.body;
    EXPECT_LT(took, 5s) << row.name;
    ::close(fd);
    for (int c : slow) ::close(c);
    std::vector<std::string> said;
    // The access log's lines (JSON objects) aside.
    while (const auto line = server.child().ReadErrLine(500ms)) {
      if (line->rfind('{', 0) != 0) said.push_back(*line);
    }
    ASSERT_EQ(said.size(), 1u) << row.name << ": " << (said.empty() ? "" : said[1]);
    EXPECT_EQ(said[0].rfind(row.said, 0), 0u) << row.name << ": " << said[0];
  }
}

}  // namespace
