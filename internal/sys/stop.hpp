// The operating system's requests that the process stop: SIGTERM and SIGINT
// on POSIX systems; Ctrl+C, Ctrl+Break, the console window closing and the
// system shutting down on Windows. A server stops serving on the first and
// ends at once on the second, as a supervisor and a person at a terminal
// both expect.
#pragma once

#include <functional>

#include "error/error.hpp"

namespace sys {

// From now on, the first request to stop calls stop, once, on a thread of
// its own (never inside a signal handler, so it may take locks and post
// work); every later one ends the process at once, as the request would
// have without this. On Windows a closing console is kept open until the
// process ends by itself or the system's own limit for that (a few
// seconds) runs out. Called once in a process, before it starts a thread:
// on POSIX systems the signals are then blocked in every thread but the
// one that waits for them.
[[nodiscard]] errors::Error OnStopRequest(std::function<void()> stop);

}  // namespace sys
