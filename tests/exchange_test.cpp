// The HTTP exchange byte by byte: a service on 127.0.0.1 whose every byte is
// scripted (status line, header fields, framing, pauses, a connection held
// open), and kivuro run against it as a user runs it. One row per way the
// exchange can go wrong for a user: a secret shown, time lost after the
// answer, a redirect followed that is an answer or resolved wrongly, a URL
// fault misnamed, a status misread, a body misdecoded.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes sent at once, then a pause before the next piece.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

// One answer: its pieces, then the connection closed, or held open until
// the server stops.
struct Answer {
  std::vector<Piece> pieces;
  bool hold = false;
};

Answer answer(std::string bytes) { return Answer{{Piece{std::move(bytes)}}}; }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Answers the n-th request with the n-th answer (the last one repeats), one
// request per connection. "{port}" in an answer is its own port.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // The request targets in the order they came.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads until the head's end or a hang-up; false when there was none.
  bool readSome(int c, std::string& into) {
    while (!stopping_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  void serve(int c) {
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readSome(c, head)) {
        ::close(c);
        return;
      }
    }
    Answer a;
    {
      std::lock_guard lock(mu_);
      const std::size_t sp = head.find(' ');
      targets_.push_back(head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
      a = answers_[std::min(targets_.size(), answers_.size()) - 1];
    }
    for (const Piece& piece : a.pieces) {
      const std::string bytes = replaceAll(piece.bytes, "{port}", std::to_string(port_));
      for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(piece.pause);
    }
    // Held: open until the client goes or the server stops. Closed: a
    // half-close first, so that no unread input resets the connection.
    if (!a.hold) ::shutdown(c, SHUT_WR);
    std::string rest;
    while (readSome(c, rest)) rest.clear();
    ::close(c);
  }

  std::vector<Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

const std::string kStations = R"({"stations": [{"id": "s1", "name": "渋谷", "feedName": "f"}]})";
const std::string kShown = "渋谷\t\tf\n";
const std::string kTarget = "/api/v1/locations/suggest?limit=10&q=x";

std::string response(const std::string& statusLine, const std::string& fields, const std::string& body) {
  return statusLine + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string chunk(const std::string& data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}
std::string ok(const std::string& body) { return response("HTTP/1.1 200 OK", "", body); }
std::string redirect(const std::string& status, const std::string& location) {
  return response("HTTP/1.1 " + status, "Location: " + location + "\r\n", "");
}

struct Row {
  std::string name;
  std::vector<Answer> answers;
  std::string out, err;  // "{base}" is the base URL, "{port}" the server's port
  int status = 0;
  std::vector<std::string> targets{};  // checked when not empty
  std::string base{};                  // "" for the server's own URL
  bool stalls = false;                 // the service never ends its body
};

TEST(Exchange, ScriptedService) {
  const std::string gzipTwoMembers = kt::Gzip(R"({"stations": [{"id": "s1", "name": "渋)") +
                                     kt::Gzip(R"(谷", "feedName": "f"}]})");
  // The value whole, then a trailer whose CRC-32 is wrong.
  std::string gzipBadCRC = kt::Gzip(kStations);
  gzipBadCRC[gzipBadCRC.size() - 8] ^= 0x55;
  const std::string gzipHead =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipBadCRC.size()) + "\r\n\r\n";
  const Row rows[] = {
      // A password in the base URL is never printed; the user name is.
      {"password hidden",
       {answer("not http at all\r\n\r\n")},
       "",
       "エラー: Get \"http://u:***@127.0.0.1:{port}" + kTarget + "\": Received HTTP/0.9 when not allowed\n",
       1,
       {},
       "http://u:s3cret@127.0.0.1:{port}"},
      // The value is whole; the body never ends (see the timing below).
      {"chunked body without its last chunk",
       {Answer{{Piece{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kStations)}}, true}},
       kShown, "", 0, {}, "", true},
      {"connection held open after the value",
       {Answer{{Piece{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + kStations}}, true}},
       kShown, "", 0, {}, "", true},
      // Statuses that are answers, not redirects.
      {"302 with an empty Location",
       {answer(response("HTTP/1.1 302 Found", "Location: \r\n", "moved"))},
       "", "エラー: kivuro api 302 Found: moved\n", 1},
      {"302 without a Location", {answer(response("HTTP/1.1 302 Found", "", "moved"))}, "",
       "エラー: kivuro api 302 Found: moved\n", 1},
      {"302 with a broken escape in the Location's path",
       {answer(response("HTTP/1.1 302 Found", "Location: /r/%zz\r\n", "moved")), answer(ok(kStations))}, "",
       "エラー: kivuro api 302 Found: moved\n", 1, {kTarget}},
      {"302 with a Location that ends inside an escape",
       {answer(response("HTTP/1.1 302 Found", "Location: http://127.0.0.1:{port}/r#%4\r\n", "moved")),
        answer(ok(kStations))},
       "", "エラー: kivuro api 302 Found: moved\n", 1, {kTarget}},
      {"302 with a broken escape in the query only",
       {answer(redirect("302 Found", "/r/%41?q=100%")), answer(ok(kStations))}, kShown, "", 0,
       {kTarget, "/r/%41?q=100%"}},
      {"300 with a Location",
       {answer(response("HTTP/1.1 300 Multiple Choices", "Location: /one\r\n", "pick one")), answer(ok(kStations))},
       "", "エラー: kivuro api 300 Multiple Choices: pick one\n", 1, {kTarget}},
      {"305 with a Location",
       {answer(response("HTTP/1.1 305 Use Proxy", "Location: /a\r\n", "")), answer(ok(kStations))},
       "", "エラー: kivuro api 305 Use Proxy\n", 1, {kTarget}},
      {"306", {answer(response("HTTP/1.1 306 Switch Proxy", "Location: /a\r\n", "x")), answer(ok(kStations))}, "",
       "エラー: kivuro api 306 Switch Proxy: x\n", 1, {kTarget}},
      {"399", {answer(response("HTTP/1.1 399 Odd", "Location: /a\r\n", "")), answer(ok(kStations))}, "",
       "エラー: kivuro api 399 Odd\n", 1, {kTarget}},
      {"101 ends the exchange",
       {answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n")},
       "", "エラー: kivuro api 101 Switching Protocols\n", 1},
      {"each followed status",
       {answer(redirect("301 Moved Permanently", "/1")), answer(redirect("302 Found", "/2")),
        answer(redirect("303 See Other", "/3")), answer(redirect("307 Temporary Redirect", "/4")),
        answer(redirect("308 Permanent Redirect", "/5")), answer(ok(kStations))},
       kShown, "", 0, {kTarget, "/1", "/2", "/3", "/4", "/5"}},
      // Locations resolved by RFC 3986 section 5.
      {"query-only reference after a fragment",
       {answer(redirect("302 Found", "/a/b#frag")), answer(redirect("302 Found", "?hop=2")), answer(ok(kStations))},
       kShown, "", 0, {kTarget, "/a/b", "/a/b?hop=2"}},
      {"backslash and space escaped",
       {answer(redirect("302 Found", "/a\\b c?d e")), answer(ok(kStations))},
       kShown, "", 0, {kTarget, "/a%5Cb%20c?d%20e"}},
      {"space in an absolute Location's fragment",
       {answer(redirect("302 Found", "http://127.0.0.1:{port}/z/../y#a b")), answer(ok(kStations))},
       kShown, "", 0, {kTarget, "/y"}},
      // The URL's real fault.
      {"no host", {answer(ok(kStations))}, "",
       "エラー: Get \"http:/127.0.0.1:9" + kTarget + "\": http: no Host in request URL\n", 1, {}, "http:/127.0.0.1:9"},
      // The status as libcurl reads it.
      {"lower-case status line", {answer(response("http/1.1 200", "", kStations))}, kShown, "", 0},
      // Bodies.
      {"gzip of two members",
       {answer(response("HTTP/1.1 200 OK", "Content-Encoding: gzip\r\n", gzipTwoMembers))}, kShown, "", 0},
      // What follows the first value is not read, however it arrives.
      {"gzip with a bad trailer, in one piece with the value", {answer(gzipHead + gzipBadCRC)}, kShown, "", 0},
      {"gzip with a bad trailer, a moment after the value",
       {Answer{{Piece{gzipHead + gzipBadCRC.substr(0, gzipBadCRC.size() - 8), 300ms},
                Piece{gzipBadCRC.substr(gzipBadCRC.size() - 8)}}}},
       kShown, "", 0},
      {"header line too long for libcurl",
       {answer(response("HTTP/1.1 200 OK", "X-Long: " + std::string(110 * 1024, 'a') + "\r\n", kStations))}, "",
       "エラー: Get \"{base}" + kTarget + "\": server response header line exceeds libcurl's limit of 102400 bytes\n",
       1},
      {"syntax error in a literal, whole", {answer(ok(R"({"a":tru})"))}, "",
       "エラー: json: syntax error at offset 8\n", 1},
      // The same offset however the body is cut.
      {"syntax error in a literal, cut inside it",
       {Answer{{Piece{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\":t", 100ms}, Piece{"ru}"}}}}, "",
       "エラー: json: syntax error at offset 8\n", 1},
  };
  for (const Row& row : rows) {
    ScriptedServer server(row.answers);
    const std::string port = std::to_string(server.port());
    const std::string base =
        row.base.empty() ? "http://127.0.0.1:" + port : replaceAll(row.base, "{port}", port);
    kt::RunOptions o;
    o.env["KIVURO_API_BASE_URL"] = base;
    const auto start = Clock::now();
    const kt::Run run = kt::RunKivuro({"suggest", "x"}, o);
    const auto took = Clock::now() - start;
    const auto expand = [&](const std::string& s) { return replaceAll(replaceAll(s, "{base}", base), "{port}", port); };
    EXPECT_TRUE(kt::Matches(run, expand(row.out), expand(row.err), row.status)) << row.name;
    if (!row.targets.empty()) {
      EXPECT_EQ(server.targets(), row.targets) << row.name;
    }
    // Nothing after the answer is waited for: a client that waited would
    // take its whole time-out of 15 seconds here.
    if (row.stalls) {
      EXPECT_LT(took, 1s) << row.name << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
    }
  }
}

}  // namespace
