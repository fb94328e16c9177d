#pragma once

// A client of raw bytes over TCP, for tests that send what no HTTP library
// would: each function blocks, none throws.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A connection to host:port (each address the name has, in turn); -1 when
// none takes it.
inline int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Sends what it can; false once the server has closed.
inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the server sends until it closes, or until the time-out.
inline std::string readAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The answers in a stream, one line each: the status, and for a 200 the
// body too ("200 {...}").
inline std::vector<std::string> answers(std::string_view stream) {
  std::vector<std::string> out;
  while (stream.starts_with("HTTP/1.1 ")) {
    const auto headEnd = stream.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;
    const std::string head = [&] {
      std::string h(stream.substr(0, headEnd));
      for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return h;
    }();
    std::string line(stream.substr(9, 3));
    std::size_t length = 0;
    if (const auto cl = head.find("\r\ncontent-length: "); cl != std::string::npos) {
      length = std::stoul(head.substr(cl + 18));
    }
    const std::string_view body = stream.substr(headEnd + 4, length);
    if (line == "200") line += " " + std::string(body);
    out.push_back(line);
    stream.remove_prefix(std::min(stream.size(), headEnd + 4 + length));
  }
  if (!stream.empty()) out.push_back("unparsed: " + std::string(stream.substr(0, 80)));
  return out;
}

// One answer read off a kept-alive connection: its status line's code and
// its body (by Content-Length); "" when the connection ends first.
inline std::string readAnswer(int fd, std::string& pending, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (true) {
    const auto headEnd = pending.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      std::string head = pending.substr(0, headEnd);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (const auto cl = head.find("\r\ncontent-length: "); cl != std::string::npos) {
        length = std::stoul(head.substr(cl + 18));
      }
      if (pending.size() >= headEnd + 4 + length) {
        std::string out = pending.substr(9, 3) + " " + pending.substr(headEnd + 4, length);
        pending.erase(0, headEnd + 4 + length);
        return out;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kt
