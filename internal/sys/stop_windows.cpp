#include <windows.h>

#include <atomic>
#include <utility>

#include "sys/stop.hpp"

namespace sys {
namespace {

std::atomic<int> requests{0};
std::function<void()>* onStop = nullptr;  // set once, before the handler is added, and kept

// Windows runs the handler on a thread of its own, so it may call stop
// itself.
BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;  // a user logging off is not this process's business
  }
  // Not handled: the default handler ends the process.
  if (requests.fetch_add(1) > 0) return FALSE;
  (*onStop)();
  // The process ends as soon as the handler returns from a closing
  // console's event; it waits here for the process to end by itself.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

errors::Error OnStopRequest(std::function<void()> stop) {
  onStop = new std::function<void()>(std::move(stop));
  if (!::SetConsoleCtrlHandler(onControl, TRUE)) {
    return errors::Error::New("終了の求めを受け取る用意ができません: SetConsoleCtrlHandler: エラー " +
                              std::to_string(::GetLastError()));
  }
  return {};
}

}  // namespace sys
