#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "sys/process.hpp"

namespace sys {

std::vector<std::string> Start(int argc, char** argv) {
  // A closed pipe (kivuro ... | head -1) must fail a write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

errors::Error Write(Stream stream, std::string_view data) {
  const int fd = stream == Stream::Out ? 1 : 2;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::New(std::string("write ") + (fd == 1 ? "/dev/stdout" : "/dev/stderr") + ": " +
                                std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace sys
