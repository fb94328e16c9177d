// kivuro-mcp --http against a hostile local client, byte by byte over raw
// sockets: names that only look like loopback, framing that a lenient
// server reads two ways, bodies and heads that would grow its memory, and
// clients that send too slowly to ever finish.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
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
  // host: what --http is given, "127.0.0.1" or "localhost".
  explicit Server(const std::string& host) : host_(host) {
    // The service is never called: ping is the only message sent.
    child_ = std::make_unique<kt::McpChild>(std::vector<std::string>{kt::McpBinary(), "--http", host + ":0"},
                                            "http://127.0.0.1:9");
    const auto line = child_->ReadErrLine();
    const std::string prefix = "待ち受けています: http://" + host + ":";
    if (!line || line->rfind(prefix, 0) != 0) throw std::runtime_error("no listening line: " + line.value_or(""));
    port_ = std::stoi(line->substr(prefix.size()));
  }

  int port() const { return port_; }
  int pid() const { return child_->Pid(); }
  int connect() const { return connectTo(host_, port_); }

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

}  // namespace
