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

using namespace std::chrono_literals;

// Input handed over in pieces of the given size; the output collected.
struct Pipe {
  std::string input;
  std::size_t piece = 1 << 20;
  std::mutex mu{};
  std::string output{};

  mcp::Streams streams() {
    return {[this](char* buf, std::size_t size) {
              const std::size_t n = std::min({size, piece, input.size()});
              std::copy_n(input.data(), n, buf);
              input.erase(0, n);
              return std::pair<std::size_t, errors::Error>{n, {}};
            },
            [this](std::string_view bytes) {
              std::lock_guard lock(mu);
              output.append(bytes);
              return errors::Error();
            }};
  }
  // The whole lines written, each with its newline.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> v;
    for (std::size_t at = 0, nl; (nl = output.find('\n', at)) != std::string::npos; at = nl + 1) {
      v.push_back(output.substr(at, nl + 1 - at));
    }
    return v;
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
      EXPECT_EQ(p.lines(), c.want) << c.name << ", pieces of " << piece;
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
    EXPECT_EQ(p.lines(), (std::vector<std::string>{"<12345678>\n", refused, "<ok>\n", refused, "<end>\n"}))
        << "pieces of " << piece;
  }
}

// The end of input while calls run: each gets its answer, whole, before
// ServeStdio returns. A call that ends within the grace keeps its own
// answer; one that would not end is cancelled and answers that (as the
// server's calls do). The answers are long, so that each is written in
// many pieces.
TEST(Stdio, TheEndOfInputWaitsForTheAnswers) {
  struct Case {
    std::string name;
    std::chrono::milliseconds grace;
    bool endsByItself;  // at the end of input, or only when cancelled
    int wantCancelled;
  };
  const Case cases[] = {
      {"within the grace", 60s, true, 0},
      {"past the grace", 0ms, false, 1},
  };
  const std::string tail(300 * 1024, 'x');
  for (const Case& c : cases) {
    std::atomic<int> cancelled = 0;
    std::atomic<bool> ended = false, started = false;
    mcp::Handler h = echo(&cancelled);
    h.accept = [&](std::string_view m) {
      return mcp::Server::Job{true, [&, m = std::string(m)] {
                                started = true;
                                while (!(c.endsByItself ? ended.load() : cancelled > 0)) std::this_thread::yield();
                                return (cancelled > 0 ? "cancelled " : "done ") + m + tail;
                              }};
    };
    Pipe p{"slow 1\nslow 2\nslow 3\n"};
    mcp::Streams io = p.streams();
    io.read = [&, read = io.read](char* buf, std::size_t size) {
      const auto r = read(buf, size);
      if (r.first == 0) {
        while (!started) std::this_thread::yield();
        ended = true;
      }
      return r;
    };
    // One worker: a call is still queued at the end.
    EXPECT_FALSE(mcp::ServeStdio(h, io, {.workers = 1, .grace = c.grace}));
    EXPECT_EQ(cancelled, c.wantCancelled) << c.name;
    const std::string how = c.wantCancelled ? "cancelled " : "done ";
    EXPECT_EQ(p.lines(), (std::vector<std::string>{how + "slow 1" + tail + "\n", how + "slow 2" + tail + "\n",
                                                   how + "slow 3" + tail + "\n"}))
        << c.name;
  }
}

TEST(Stdio, CallsBeyondTheQueueAreRefusedAndReadingGoesOn) {
  // One worker, held by the first call; two more calls fit in the queue.
  std::atomic<bool> release = false, started = false;
  int calls = 0;
  mcp::Handler h = echo();
  h.accept = [&](std::string_view m) {
    if (m.rfind("slow", 0) != 0) return mcp::Server::Job{false, [text = std::string(m)] { return "<" + text + ">"; }};
    mcp::Server::Job job{true, [&, n = calls] {
                           started = true;
                           while (!release) std::this_thread::yield();
                           return "done " + std::to_string(n);
                         }};
    job.busy = [n = calls] { return "busy " + std::to_string(n); };
    ++calls;
    return job;
  };
  Pipe p{"slow\n"};
  mcp::Streams io = p.streams();
  std::vector<std::string> before;  // what was answered while the first call ran
  int round = 0;
  io.read = [&, read = io.read](char* buf, std::size_t size) {
    if (round++ == 1) {
      while (!started) std::this_thread::yield();
      p.input = "slow\nslow\nslow\nslow\ncancel\n";
    }
    if (p.input.empty() && round > 2 && before.empty()) {
      while ((before = p.lines()).size() < 3) std::this_thread::yield();
      release = true;
    }
    return read(buf, size);
  };
  EXPECT_FALSE(mcp::ServeStdio(h, io, {.workers = 1, .maxQueued = 2}));
  EXPECT_EQ(before, (std::vector<std::string>{"busy 3\n", "busy 4\n", "<cancel>\n"}));
  std::vector<std::string> after = p.lines();
  after.erase(after.begin(), after.begin() + 3);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"done 0\n", "done 1\n", "done 2\n"}));
}

// A client that stops reading, or whose reading end is gone: every message
// is still read, answers beyond the bound are dropped, and serving ends
// soon after the input does.
TEST(Stdio, AnOutputThatTakesNothingNeverStopsTheReader) {
  for (const bool fails : {false, true}) {
    // Shared with the writer, which stays in its write after the return.
    struct Gate {
      std::atomic<bool> open = false;
      std::atomic<int> writes = 0, read = 0;
    };
    auto gate = std::make_shared<Gate>();
    mcp::Handler h = echo();
    h.accept = [gate](std::string_view m) {
      ++gate->read;
      mcp::Server::Job job{m.rfind("slow", 0) == 0, [] { return std::string(100, 'a'); }};
      job.busy = [] { return std::string("busy"); };
      return job;
    };
    std::string input;
    for (int i = 0; i < 200; ++i) input += i % 2 ? "slow\n" : "fast\n";
    auto p = std::make_shared<Pipe>(input, 10);
    mcp::Streams io = p->streams();
    io.write = [gate, fails](std::string_view) {
      ++gate->writes;
      if (fails) return errors::Error::New("write /dev/stdout: broken pipe");
      while (!gate->open) std::this_thread::yield();
      return errors::Error();
    };
    auto served = std::make_shared<std::promise<void>>();
    std::future<void> done = served->get_future();
    std::thread([=] {
      (void)p;  // outlives the test if it hangs
      EXPECT_FALSE(
          mcp::ServeStdio(h, io, {.workers = 1, .maxQueued = 4, .maxUnwritten = 1000, .grace = 0ms, .stall = 100ms}));
      served->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << (fails ? "failing" : "blocked");
    EXPECT_EQ(gate->read, 200);
    // The write ends; once the transport's threads are gone (the gate is
    // held only here, by gate, h and io), no other line has begun.
    gate->open = true;
    for (int i = 0; i < 60000 && gate.use_count() > 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(gate.use_count(), 3);
    EXPECT_EQ(gate->writes, 1);
  }
}

TEST(Stdio, AFailedReadEnds) {
  mcp::Streams io{[](char*, std::size_t) {
                    return std::pair<std::size_t, errors::Error>{0, errors::Error::New("read /dev/stdin: EIO")};
                  },
                  [](std::string_view) { return errors::Error(); }};
  EXPECT_EQ(mcp::ServeStdio(echo(), io).text(), "read /dev/stdin: EIO");
}

}  // namespace
