// The stdio transport with a stub in place of the methods: how lines are cut,
// refused and answered, and what happens when the input ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp/stdio.hpp"

namespace {

// Input handed over in pieces of the given size; the answers collected.
struct Pipe {
  std::string input;
  std::size_t piece = 1 << 20;
  std::mutex mu{};
  std::vector<std::string> lines{};

  mcp::Streams streams() {
    return {[this](char* buf, std::size_t size) {
              const std::size_t n = std::min({size, piece, input.size()});
              std::copy_n(input.data(), n, buf);
              input.erase(0, n);
              return std::pair<std::size_t, errors::Error>{n, {}};
            },
            [this](std::string_view line) {
              std::lock_guard lock(mu);
              lines.emplace_back(line);
            }};
  }
};

// Answers each message with "<message>" right away, or later on a worker
// when it begins with "slow".
mcp::Handler echo(std::atomic<int>* cancelled = nullptr) {
  return {[](std::string_view m) {
            const std::string text = "<" + std::string(m) + ">";
            return mcp::Server::Job{m.rfind("slow", 0) == 0, [text] { return text; }};
          },
          [cancelled] {
            if (cancelled) ++*cancelled;
          }};
}

TEST(Stdio, CutsLines) {
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lines", "a\nb\n", {"<a>\n", "<b>\n"}},
      {"CRLF", "a\r\nb\r\n", {"<a>\n", "<b>\n"}},
      {"blank lines are skipped", "\n \n\r\na\n\t\n", {"<a>\n"}},
      {"a last line without its newline", "a\nb", {"<a>\n", "<b>\n"}},
      {"Japanese bytes pass unchanged", "渋谷\n", {"<渋谷>\n"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      Pipe p{c.input, piece};
      EXPECT_FALSE(mcp::ServeStdio(echo(), p.streams()));
      EXPECT_EQ(p.lines, c.want) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(Stdio, RefusesALongLineAndGoesOn) {
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: message longer than 8 bytes"}})"
      "\n";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
    Pipe p{"12345678\n123456789\nok\n" + std::string(100, 'x') + "\nend", piece};
    EXPECT_FALSE(mcp::ServeStdio(echo(), p.streams(), {.maxLine = 8}));
    EXPECT_EQ(p.lines, (std::vector<std::string>{"<12345678>\n", refused, "<ok>\n", refused, "<end>\n"}))
        << "pieces of " << piece;
  }
}

TEST(Stdio, SlowMessagesAreAnsweredOnWorkers) {
  Pipe p{"slow 1\nfast\nslow 2\n"};
  // The input ends only once both slow answers are out.
  mcp::Streams io = p.streams();
  const auto read = io.read;
  io.read = [&](char* buf, std::size_t size) {
    if (!p.input.empty()) return read(buf, size);
    for (;;) {
      std::lock_guard lock(p.mu);
      if (p.lines.size() == 3) break;
    }
    return std::pair<std::size_t, errors::Error>{0, {}};
  };
  EXPECT_FALSE(mcp::ServeStdio(echo(), io));
  std::vector<std::string> lines = p.lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"<fast>\n", "<slow 1>\n", "<slow 2>\n"}));
}

// A promise kept when the last copy of the job that holds it is gone: after
// the worker has run the job and handed on its answer.
std::shared_ptr<void> keptWhenDone(std::shared_ptr<std::promise<void>> done) {
  return {nullptr, [done](void*) { done->set_value(); }};
}

TEST(Stdio, TheEndOfInputCancelsAndWritesNoMore) {
  std::atomic<int> cancelled = 0;
  // Shared with the job, which outlives ServeStdio.
  struct Flags {
    std::atomic<bool> release = false, started = false;
  };
  auto flags = std::make_shared<Flags>();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  mcp::Handler h = echo(&cancelled);
  h.accept = [&](std::string_view) {
    return mcp::Server::Job{true, [flags, guard = keptWhenDone(done)] {
                              flags->started = true;
                              while (!flags->release) std::this_thread::yield();
                              return std::string("late");
                            }};
  };
  Pipe p{"slow\n"};
  mcp::Streams io = p.streams();
  const auto read = io.read;
  io.read = [&](char* buf, std::size_t size) {
    if (p.input.empty()) {
      while (!flags->started) std::this_thread::yield();
    }
    return read(buf, size);
  };
  // Returns while the call still runs.
  EXPECT_FALSE(mcp::ServeStdio(h, io));
  EXPECT_EQ(cancelled, 1);
  h.accept = nullptr;  // drops the last copy of the job outside the worker
  flags->release = true;
  finished.wait();
  std::lock_guard lock(p.mu);
  EXPECT_TRUE(p.lines.empty());
}

TEST(Stdio, TheEndOfInputDoesNotWaitForABlockedWrite) {
  // The reader of our output takes nothing: a worker is stuck in write.
  struct Gate {
    std::atomic<bool> writing = false, open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  mcp::Handler h = echo();
  h.accept = [&](std::string_view) {
    return mcp::Server::Job{true, [guard = keptWhenDone(done)] { return std::string("answer"); }};
  };
  Pipe p{"slow\n"};
  mcp::Streams io = p.streams();
  const auto read = io.read;
  io.read = [&, gate](char* buf, std::size_t size) {
    if (p.input.empty()) {
      while (!gate->writing) std::this_thread::yield();
    }
    return read(buf, size);
  };
  io.write = [gate](std::string_view) {
    gate->writing = true;
    while (!gate->open) std::this_thread::yield();
  };
  EXPECT_FALSE(mcp::ServeStdio(h, io));
  h.accept = nullptr;
  gate->open = true;
  finished.wait();
}

TEST(Stdio, CallsBeyondTheQueueAreRefusedAndReadingGoesOn) {
  // One worker, held by the first call; two more calls fit in the queue.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  int calls = 0;
  mcp::Handler h = echo();
  h.accept = [&](std::string_view m) {
    if (m.rfind("slow", 0) != 0) return mcp::Server::Job{false, [text = std::string(m)] { return "<" + text + ">"; }};
    mcp::Server::Job job{true, [release, started, n = calls] {
                           *started = true;
                           while (!*release) std::this_thread::yield();
                           return "done " + std::to_string(n);
                         }};
    if (calls == 0) job.run = [run = job.run, guard = keptWhenDone(done)] { return run(); };
    job.busy = [n = calls] { return "busy " + std::to_string(n); };
    ++calls;
    return job;
  };
  Pipe p{"slow\n"};
  mcp::Streams io = p.streams();
  const auto read = io.read;
  std::vector<std::string> before;  // what was answered while the first call ran
  int round = 0;
  io.read = [&](char* buf, std::size_t size) {
    if (round++ == 1) {
      while (!*started) std::this_thread::yield();
      p.input = "slow\nslow\nslow\nslow\ncancel\n";
    }
    if (p.input.empty() && round > 2 && before.empty()) {
      for (;;) {
        std::lock_guard lock(p.mu);
        if (p.lines.size() == 3) {
          before = p.lines;
          break;
        }
      }
      *release = true;
      // The queued calls are answered before the input ends.
      for (;;) {
        std::lock_guard again(p.mu);
        if (p.lines.size() == 6) break;
      }
    }
    return read(buf, size);
  };
  EXPECT_FALSE(mcp::ServeStdio(h, io, {.workers = 1, .maxQueued = 2}));
  h.accept = nullptr;
  finished.wait();
  EXPECT_EQ(before, (std::vector<std::string>{"busy 3\n", "busy 4\n", "<cancel>\n"}));
  std::vector<std::string> after(p.lines.begin() + 3, p.lines.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"done 0\n", "done 1\n", "done 2\n"}));
}

TEST(Stdio, AFailedReadEnds) {
  mcp::Streams io{[](char*, std::size_t) {
                    return std::pair<std::size_t, errors::Error>{0, errors::Error::New("read /dev/stdin: EIO")};
                  },
                  [](std::string_view) {}};
  EXPECT_EQ(mcp::ServeStdio(echo(), io).text(), "read /dev/stdin: EIO");
}

}  // namespace
