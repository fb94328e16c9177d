#include <pthread.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "sys/stop.hpp"

namespace sys {

// No handler runs inside a signal: the signals are blocked in every thread
// and one thread of ours takes them with sigwait, so stop may do anything.
// That costs no descriptor, which a server near its limit needs for its
// clients.
errors::Error OnStopRequest(std::function<void()> stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads started later inherit the mask.
  if (const int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) {
    return errors::Error::New(std::string("終了の求めを受け取る用意ができません: ") + std::strerror(e));
  }
  std::thread([set, stop = std::move(stop)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop();
    while (sigwait(&set, &sig) != 0) {
    }
    // The second ends the process as the signal does by default.
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
  }).detach();
  return {};
}

}  // namespace sys
