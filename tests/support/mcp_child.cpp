/*
 * Starts a child program with its three standard streams on pipes and exchanges newline-terminated
 * text with it. The constructor sets up the environment and pipes. Send then writes to the child's
 * input, while both public line readers go through readLine, each with its own buffer for bytes
 * that arrived beyond the line returned. Wait and the destructor share pid_, which turns -1 once
 * the child has been reaped.
 */
#include "support/mcp_child.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kt {

std::string McpBinary() {
  const char* b = std::getenv("KIVURO_MCP_TEST_BINARY");
#ifdef KIVURO_MCP_BINARY
  return b && *b ? b : KIVURO_MCP_BINARY;
#else
  return b ? b : "";  // built without the server
#endif
}

McpChild::McpChild(const std::vector<std::string>& argv, const std::string& baseURL) {
  static const char* const kDropped[] = {"KIVURO_API_BASE_URL", "http_proxy", "https_proxy", "HTTP_PROXY",
                                         "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (std::find(std::begin(kDropped), std::end(kDropped), name) == std::end(kDropped)) env.push_back(v);
  }
  env.push_back("KIVURO_API_BASE_URL=" + baseURL);
  std::vector<char*> envp, args;
  // These pointers aim into the strings of env, so they are taken only after its last push_back: a
  // reallocation would leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (std::string& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. With its own copy of in[1] it
  // would never see end of input after CloseInput. The dup2 copies on 0 to 2 do not carry the
  // flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // While the parent held this write end, reading out_ would never report end of output.
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Writing to a child that has gone then fails with EPIPE, which ends Send, instead of killing
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
}

McpChild::~McpChild() {
  // After Wait pid_ is -1, and kill(-1, ...) would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void McpChild::Send(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Looks in buf before the clock, so a line already buffered is returned even with a zero timeout.
// If one read brings "a\nb", "a" is returned and "b" stays for the next call. An unterminated tail
// at end of stream stays in buf and yields nullopt.
std::optional<std::string> McpChild::readLine(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const std::size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupting signal leads back to the deadline check above.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> McpChild::ReadLine(std::chrono::milliseconds timeout) {
  return readLine(out_, outBuf_, timeout);
}

bool McpChild::OutputWaiting(std::chrono::milliseconds timeout) {
  // An earlier ReadLine may have drained the pipe into outBuf_, where poll cannot see it.
  if (!outBuf_.empty()) return true;
  pollfd p{out_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

std::optional<std::string> McpChild::ReadErrLine(std::chrono::milliseconds timeout) {
  return readLine(err_, errBuf_, timeout);
}

void McpChild::CloseInput() {
  close(in_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  in_ = -1;
}

int McpChild::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kt
