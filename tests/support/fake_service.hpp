#pragma once

// Scripted stand-ins for the transit API, so tests can drive kivuro against
// known responses and then inspect exactly what it sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kt {

struct Recorded {
  std::string method{};
  std::string target{};  // raw, exactly as on the request line
  std::string path{};    // raw part of target before '?'
  std::string query{};   // raw part after '?', "" when none
  bool hasQuery = false;
  // Sorted by name (case-insensitively); lines of one name keep their order.
  std::vector<std::pair<std::string, std::string>> headers{};
  int remotePort = -1;  // equal ports mean one reused connection

  // First value of that header, case-insensitive; "" when absent.
  std::string header(std::string_view name) const;
  int count(std::string_view name) const;
};

// A point where a reply waits until the test lets it go on: what a client
// does meanwhile is seen without any clock. A server that stops lets every
// waiting reply go.
class Gate {
 public:
  // Lets the waiting reply, and any later one, go on.
  void Open();
  // Blocks until a reply has reached the gate.
  void WaitReached();
  bool Reached() const;

  // For the server: marks the gate reached and waits until it is open or
  // stopping is set; false when stopping.
  bool Pass(const std::atomic<bool>& stopping);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

struct Reply {
  int status = 200;
  // Content-Length, Transfer-Encoding, Connection and Keep-Alive are written
  // by the server itself; do not set them here (use RawServer instead).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool gzip = false;
  std::chrono::milliseconds delay{0};
  std::size_t chunkSize = 0;
  std::chrono::milliseconds chunkDelay{0};
  long long closeAfter = -1;
  // Where the reply waits for gate: before its head (-1), or after that many
  // bytes of its body.
  std::shared_ptr<Gate> gate{};
  long long gateAt = -1;
};

using Handler = std::function<Reply(const Recorded&)>;

// A reply of the given status with a JSON content type.
Reply JSON(std::string body, int status = 200);

// The bytes compressed with gzip, for a body sent with Content-Encoding.
std::string Gzip(const std::string& in);
// The bytes deflated with zlib's windowBits (15 + 16 gzip, 15 zlib's
// wrapper, -15 raw) at a level from 0 to 9, or -1 for zlib's default.
std::string Compress(const std::string& in, int windowBits, int level);

struct TlsFiles {
  std::string caCert, serverCert, serverKey, dir;
};

// One CA per process; one server certificate per host, signed by that CA.
TlsFiles MakeTlsFiles(const std::string& host = "127.0.0.1");

class FakeService {
 public:
  FakeService();
  explicit FakeService(const TlsFiles& tls);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string baseURL() const;
  int port() const;

  // Registering a path again replaces its earlier route.
  void on(std::string path, Handler h);
  void on(std::string path, Reply r);

  std::vector<Recorded> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RawServer {
 public:
  explicit RawServer(std::string response);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string baseURL() const;
  int port() const;
  // Each head runs up to and including its closing "\r\n\r\n".
  std::vector<std::string> heads() const;

 private:
  void acceptLoop();
  void serve(int fd);

  std::string response_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kt
