#include "mcp/stdio.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/process.hpp"

namespace mcp {
namespace {

// Shared by the reader and the workers; the last of them frees it, since
// workers that still wait for the service are left behind, not joined.
struct State {
  Streams io;
  std::mutex writeMu;  // one answer line at a time
  // Nothing is written any more. Set without writeMu, so that the end of
  // the input never waits for a write that the reader of our output does
  // not take; a line being written then may still be finished.
  std::atomic<bool> closed = false;

  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<std::function<std::string()>> queue;
  bool stopping = false;  // guarded by queueMu: workers end once idle

  void send(std::string answer) {
    if (answer.empty() || closed) return;
    answer += '\n';
    std::lock_guard lock(writeMu);
    if (closed) return;
    io.write(answer);
  }

  void work() {
    for (;;) {
      std::function<std::string()> job;
      {
        std::unique_lock lock(queueMu);
        queueCv.wait(lock, [&] { return !queue.empty() || stopping; });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      // The server's calls turn their own failures into answers; what
      // still escapes (no memory left for the line) loses this answer, not
      // the process.
      try {
        send(job());
      } catch (...) {
      }
    }
  }
};

}  // namespace

Handler HandlerOf(Server& server) {
  return {[&server](std::string_view m) { return server.Accept(m, true); }, [&server] { server.CancelAll(); }};
}

errors::Error ServeStdio(const Handler& handler, const Streams& io, const StdioOptions& options) {
  auto state = std::make_shared<State>();
  state->io = io;
  for (unsigned i = 0; i < options.workers; ++i) std::thread([state] { state->work(); }).detach();

  const auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines are no messages
    Server::Job job = handler.accept(line);
    if (!job.slow) {
      state->send(job.run());
      return;
    }
    // The reader never waits for room: a cancellation must not be stuck
    // behind the calls it cancels. A call beyond the bound is refused.
    std::unique_lock lock(state->queueMu);
    if (state->queue.size() >= options.maxQueued && job.busy) {
      lock.unlock();
      state->send(job.busy());
      return;
    }
    state->queue.push_back(std::move(job.run));
    lock.unlock();
    state->queueCv.notify_one();
  };

  std::string buf;
  bool skipping = false;  // inside a line that was too long, up to its end
  std::vector<char> chunk(64 * 1024);
  errors::Error failed;
  for (;;) {
    auto [n, err] = io.read(chunk.data(), chunk.size());
    if (err) {
      failed = std::move(err);
      break;
    }
    if (n == 0) {
      // A last line without its newline still counts.
      if (!skipping && !buf.empty()) handle(buf);
      break;
    }
    std::string_view piece(chunk.data(), n);
    while (!piece.empty()) {
      const std::size_t nl = piece.find('\n');
      const std::string_view part = piece.substr(0, nl);
      if (!skipping) {
        if (buf.size() + part.size() > options.maxLine) {
          state->send(ErrorAnswer(Value(), kInvalidRequest,
                                  "Invalid Request: message longer than " + std::to_string(options.maxLine) +
                                      " bytes"));
          buf.clear();
          buf.shrink_to_fit();
          skipping = true;
        } else {
          buf.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) handle(buf);
      buf.clear();
      skipping = false;
      piece.remove_prefix(nl + 1);
    }
  }
  handler.cancelAll();
  state->closed = true;
  {
    // Calls not started yet were cancelled too: they are dropped.
    std::lock_guard lock(state->queueMu);
    state->stopping = true;
    state->queue.clear();
  }
  state->queueCv.notify_all();
  return failed;
}

Streams StandardStreams() {
  return {[](char* buf, std::size_t size) { return sys::ReadIn(buf, size); },
          [](std::string_view line) { (void)sys::Write(sys::Stream::Out, line); }};
}

}  // namespace mcp
