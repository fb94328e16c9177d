#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "sys/stop.hpp"

namespace sys {
namespace {

// The handler does only what is safe in a signal handler: it counts, writes
// a byte to a pipe that a thread of ours waits on, or restores the default
// action and raises the signal again.
std::atomic<int> requests{0};
int wakeFD = -1;

constexpr const char* kCannot = "終了の求めを受け取る用意ができません: ";

void onSignal(int sig) {
  const int saved = errno;
  if (requests.fetch_add(1) > 0) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFD, &byte, 1);
  errno = saved;
}

}  // namespace

errors::Error OnStopRequest(std::function<void()> stop) {
  static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use a lock-free counter");
  int fds[2];
  if (::pipe(fds) != 0) return errors::Error::New(std::string(kCannot) + "pipe: " + std::strerror(errno));
  for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  wakeFD = fds[1];
  std::thread([fd = fds[0], stop = std::move(stop)] {
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    stop();
  }).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      return errors::Error::New(std::string(kCannot) + "sigaction: " + std::strerror(errno));
    }
  }
  return {};
}

}  // namespace sys
