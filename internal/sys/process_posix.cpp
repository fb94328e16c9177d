#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>

#include "sys/process.hpp"

namespace sys {

std::vector<std::string> Start(int argc, char** argv) {
  // A closed pipe (kivuro ... | head -1) must fail a write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor that was closed would be handed to the next socket
  // we open, and output would go to the service. Hold each such slot with a
  // read-only /dev/null: nothing can take it, and writing still fails.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int held = ::open("/dev/null", O_RDONLY);
      if (held != fd && held >= 0) {
        ::dup2(held, fd);
        ::close(held);
      }
    }
  }
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::pair<std::size_t, errors::Error> ReadIn(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(0, buf, size);
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return {0, errors::Error::New(std::string("read /dev/stdin: ") + std::strerror(errno))};
  }
}

errors::Error Write(Stream stream, std::string_view data) {
  const int fd = stream == Stream::Out ? 1 : 2;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // POLLERR or POLLHUP wake us too; the next write then names the
        // real failure.
        pollfd p{fd, POLLOUT, 0};
        const int was = errno;
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        errno = was;
      }
      return errors::Error::New(std::string("write ") + (fd == 1 ? "/dev/stdout" : "/dev/stderr") + ": " +
                                std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool IsTerminal(Stream stream) { return ::isatty(stream == Stream::Out ? 1 : 2) == 1; }

std::pair<int, errors::Error> RunBeside(std::string_view name, const std::vector<std::string>& args) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {1, errors::Error::New(std::string("自分の実行ファイルの場所がわかりません: ") + std::strerror(errno))};
  std::string path(self, static_cast<std::size_t>(n));
  path.erase(path.rfind('/') + 1);
  path += name;
  if (::access(path.c_str(), X_OK) != 0) {
    return {1, errors::Error::New(std::string(name) + " が見つかりません: " + path + "（kivuro と同じフォルダーに置いてください）")};
  }
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  return {1, errors::Error::New(path + " を実行できません: " + std::strerror(errno))};
}

}  // namespace sys
