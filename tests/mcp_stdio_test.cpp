// The stdio transport with a stub in place of the methods: how lines are cut,
// refused and answered, and what happens when the input ends.
#include <gtest/gtest.h>

#include <atomic>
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
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message longer than 8 bytes"}})"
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

TEST(Stdio, TheEndOfInputCancelsAndWritesNoMore) {
  std::atomic<int> cancelled = 0;
  std::atomic<bool> release = false, started = false;
  mcp::Handler h = echo(&cancelled);
  h.accept = [&](std::string_view) {
    return mcp::Server::Job{true, [&] {
                              started = true;
                              while (!release) std::this_thread::yield();
                              return std::string("late");
                            }};
  };
  Pipe p{"slow\n"};
  mcp::Streams io = p.streams();
  const auto read = io.read;
  io.read = [&](char* buf, std::size_t size) {
    if (p.input.empty()) {
      while (!started) std::this_thread::yield();
    }
    return read(buf, size);
  };
  // Returns while the call still runs.
  EXPECT_FALSE(mcp::ServeStdio(h, io));
  EXPECT_EQ(cancelled, 1);
  release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(p.mu);
  EXPECT_TRUE(p.lines.empty());
}

TEST(Stdio, AFailedReadEnds) {
  mcp::Streams io{[](char*, std::size_t) {
                    return std::pair<std::size_t, errors::Error>{0, errors::Error::New("read /dev/stdin: EIO")};
                  },
                  [](std::string_view) {}};
  EXPECT_EQ(mcp::ServeStdio(echo(), io).text(), "read /dev/stdin: EIO");
}

}  // namespace
