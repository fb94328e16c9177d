#include "mcp/stdio.hpp"

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// A line goes out in pieces of this size, so that a client that reads a
// long answer slowly is seen to make progress.
constexpr std::size_t kPiece = 64 * 1024;

// Shared by the reader, the workers and the writer; the last of them frees
// it, since a worker that still waits for the service, or the writer held
// in a write the client does not take, is left behind, not joined.
struct State {
  Streams io;
  StdioOptions options;

  // One lock for all that follows: every step under it is short.
  std::mutex mu;
  std::condition_variable jobReady;   // for the workers
  std::condition_variable lineReady;  // for the writer
  std::condition_variable changed;    // a call ended, a piece was written, room was made

  std::deque<std::function<std::string()>> jobs;  // calls waiting for a worker
  std::size_t inFlight = 0;                       // calls queued or running

  std::deque<std::string> lines;   // answers waiting to be written, newline included
  std::size_t unwritten = 0;       // their bytes and those of the line being written
  std::size_t waitingForRoom = 0;  // workers holding an answer
  bool writing = false;
  bool broken = false;                        // the output failed: answers are dropped
  bool closed = false;                        // serving is over: nothing more starts
  Clock::time_point progress = Clock::now();  // a piece was last written

  // Queues an answer. A worker (wait) waits for room; the reader does not,
  // and drops an answer that finds the queue at twice the bound: the client
  // has stopped reading, and holding more for it would not be bounded.
  void put(std::unique_lock<std::mutex>& lock, std::string answer, bool wait) {
    if (answer.empty()) return;
    const auto full = [&](std::size_t bound) { return unwritten >= bound; };
    if (wait) {
      ++waitingForRoom;
      changed.wait(lock, [&] { return closed || broken || !full(options.maxUnwritten); });
      --waitingForRoom;
    } else if (full(2 * options.maxUnwritten)) {
      return;
    }
    if (closed || broken) return;
    answer += '\n';
    unwritten += answer.size();
    lines.push_back(std::move(answer));
    lineReady.notify_one();
  }

  // Nothing is left to answer nor to write.
  bool idle() const { return inFlight == 0 && waitingForRoom == 0 && lines.empty() && !writing; }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      jobReady.wait(lock, [&] { return !jobs.empty() || closed; });
      if (closed) return;
      std::function<std::string()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      // The server's calls turn their own failures into answers; what
      // still escapes (no memory left for the line) loses this answer, not
      // the process.
      std::string answer;
      try {
        answer = job();
      } catch (...) {
      }
      job = nullptr;  // what the call held goes before the next one
      lock.lock();
      --inFlight;
      changed.notify_all();
      put(lock, std::move(answer), true);
    }
  }

  void write() {
    std::unique_lock lock(mu);
    for (;;) {
      lineReady.wait(lock, [&] { return !lines.empty() || closed; });
      if (closed) return;
      const std::string line = std::move(lines.front());
      lines.pop_front();
      writing = true;
      for (std::size_t at = 0; at < line.size() && !closed && !broken;) {
        const std::string_view piece = std::string_view(line).substr(at, kPiece);
        lock.unlock();
        const errors::Error err = io.write(piece);
        lock.lock();
        if (err) {
          // The client has gone: what waits for it is dropped, and the
          // workers' answers with it.
          broken = true;
          lines.clear();
          unwritten = 0;
        } else {
          at += piece.size();
          unwritten -= piece.size();
        }
        progress = Clock::now();
        changed.notify_all();
      }
      writing = false;
      changed.notify_all();
    }
  }

  // The end of input: the calls in flight get the grace, those left are
  // cancelled, and their answers and all before them are written, while
  // the output keeps taking them.
  void finish(const Handler& handler) {
    std::unique_lock lock(mu);
    const Clock::time_point graceEnd = Clock::now() + options.grace;
    changed.wait_until(lock, graceEnd, [&] { return inFlight == 0 || broken; });
    Clock::time_point since = Clock::now();
    if (inFlight > 0) {
      lock.unlock();
      handler.cancelAll();
      lock.lock();
      since = Clock::now();
    }
    for (;;) {
      if (idle() || (broken && inFlight == 0)) break;
      const Clock::time_point deadline = std::max(since, progress) + options.stall;
      if (Clock::now() >= deadline) break;
      changed.wait_until(lock, deadline);
    }
    closed = true;
    jobs.clear();
    jobReady.notify_all();
    lineReady.notify_all();
    changed.notify_all();
  }
};

}  // namespace

Handler HandlerOf(Server& server) {
  return {[&server](std::string_view m) { return server.Accept(m, true); }, [&server] { server.CancelAll(); }};
}

errors::Error ServeStdio(const Handler& handler, const Streams& io, const StdioOptions& options) {
  auto state = std::make_shared<State>();
  state->io = io;
  state->options = options;
  for (unsigned i = 0; i < options.workers; ++i) std::thread([state] { state->work(); }).detach();
  std::thread([state] { state->write(); }).detach();

  const auto answer = [&](std::string text) {
    std::unique_lock lock(state->mu);
    state->put(lock, std::move(text), false);
  };
  const auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines are no messages
    Server::Job job = handler.accept(line);
    if (!job.slow) {
      answer(job.run());
      return;
    }
    // The reader never waits for room: a cancellation must not be stuck
    // behind the calls it cancels. A call beyond the bound is refused.
    std::unique_lock lock(state->mu);
    if (state->jobs.size() >= options.maxQueued && job.busy) {
      lock.unlock();
      answer(job.busy());
      return;
    }
    state->jobs.push_back(std::move(job.run));
    ++state->inFlight;
    state->jobReady.notify_one();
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
          answer(ErrorAnswer(Value(), kInvalidRequest,
                             "Invalid Request: message longer than " + std::to_string(options.maxLine) + " bytes"));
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
  state->finish(handler);
  return failed;
}

Streams StandardStreams() {
  return {[](char* buf, std::size_t size) { return sys::ReadIn(buf, size); },
          [](std::string_view bytes) { return sys::Write(sys::Stream::Out, bytes); }};
}

}  // namespace mcp
