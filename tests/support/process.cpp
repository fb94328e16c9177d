#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#ifndef KIVURO_BINARY
#error "KIVURO_BINARY must name the built kivuro"
#endif

extern char** environ;

namespace kt {

namespace {

// Any of these on the developer's or CI's machine would send the child
// somewhere other than the fake service, or change whom it trusts.
const char* const kScrubbed[] = {
    "KIVURO_API_BASE_URL", "http_proxy", "https_proxy", "HTTP_PROXY",
    "HTTPS_PROXY",         "ALL_PROXY",  "all_proxy",   "no_proxy",
    "NO_PROXY",            "SSL_CERT_FILE", "SSL_CERT_DIR",  "REQUEST_METHOD",
};

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = std::find(std::begin(kScrubbed), std::end(kScrubbed), name) != std::end(kScrubbed) ||
                std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end() ||
                options.env.count(name) > 0;
    if (!drop) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's descriptors 0-2 are built from these; one that landed on 0-2
// itself (the test runner may start us with those closed) would be clobbered.
void KeepAboveStdio(int& fd) {
  if (fd > 2) return;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  fd = moved;
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::size_t Utf8Length(const std::string& s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 >= 0x90)) {
    return 0;
  }
  return n;
}

// Adjacent quoted pieces, one per line of text, so multi-line output stays
// readable while every byte, including the newlines, stays visible.
std::string Quoted(const std::string& s, const std::string& indent) {
  if (s.empty()) return "\"\"";
  std::string out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    std::size_t end = nl == std::string::npos ? s.size() : nl + 1;
    if (start > 0) out += "\n" + indent;
    out += "\"" + Visible(s.substr(start, end - start)) + "\"";
    start = end;
  }
  return out;
}

// A pseudo-terminal whose slave passes bytes unchanged (no "\r\n" for
// "\n"), both ends close-on-exec; false when the system has none.
bool RawTerminal(int& master, int& slave) {
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  for (int fd : {master, slave}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

std::string Visible(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      if (std::size_t n = Utf8Length(bytes, i)) {
        out.append(bytes, i, n);
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

Run RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  Run run;
  if (argv.empty()) {
    ADD_FAILURE() << "RunProgram: empty command";
    return run;
  }
  std::vector<std::string> args = argv;
  if (options.addressSpaceLimit > 0) {
    // util-linux's prlimit sets the limit on itself and then runs the
    // program, which keeps it.
    args.insert(args.begin(), {"prlimit", "--as=" + std::to_string(options.addressSpaceLimit), "--"});
  }
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> argvp = CStrings(args);
  std::vector<char*> envp = CStrings(env);

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  using Stdout = RunOptions::Stdout;
  const bool capture = options.stdoutMode == Stdout::Capture || options.stdoutMode == Stdout::Terminal ||
                       options.stdoutMode == Stdout::NonBlockingSlowReader;
  const auto openStream = [](int fds[2], bool terminal) {
    return terminal ? RawTerminal(fds[0], fds[1]) : ::pipe2(fds, O_CLOEXEC) == 0;
  };
  if (!openStream(errPipe, options.stderrTerminal) ||
      (capture && !openStream(outPipe, options.stdoutMode == Stdout::Terminal))) {
    ADD_FAILURE() << "RunProgram: pipe or terminal: " << std::strerror(errno);
    return run;
  }
  // The flag belongs to the pipe, not to a descriptor: the child's stdout
  // has it too.
  if (options.stdoutMode == Stdout::NonBlockingSlowReader) {
    ::fcntl(outPipe[1], F_SETFL, ::fcntl(outPipe[1], F_GETFL) | O_NONBLOCK);
  }
  // Held back until the pipe is full: the child then meets a write that
  // would block.
  bool holdStdout = options.stdoutMode == Stdout::NonBlockingSlowReader;
  const int pipeSize = holdStdout ? ::fcntl(outPipe[0], F_GETPIPE_SZ) : 0;
  for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) {
    if (*fd >= 0) KeepAboveStdio(*fd);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (options.stdoutMode) {
    case RunOptions::Stdout::Capture:
    case RunOptions::Stdout::Terminal:
    case RunOptions::Stdout::NonBlockingSlowReader:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
      break;
    case RunOptions::Stdout::Closed: posix_spawn_file_actions_addclose(&actions, 1); break;
    case RunOptions::Stdout::DevFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Server sockets of this process must not live on in the child, or a
  // connection the fake service closes would stay open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so a timeout also kills whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                       POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argvp[0], &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : {outPipe[1], errPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) {
    for (int fd : {outPipe[0], errPipe[0]}) {
      if (fd >= 0) ::close(fd);
    }
    ADD_FAILURE() << "cannot start " << CommandLine(argv) << ": " << std::strerror(rc);
    run.status = 127;
    return run;
  }

  std::vector<pollfd> fds;
  std::vector<std::string*> sinks;
  if (capture) {
    fds.push_back({outPipe[0], POLLIN, 0});
    sinks.push_back(&run.out);
  }
  fds.push_back({errPipe[0], POLLIN, 0});
  sinks.push_back(&run.err);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  bool exited = false;
  bool timedOut = false;
  int wstatus = 0;
  auto openCount = [&] {
    return std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; });
  };
  while (openCount() > 0) {
    if (holdStdout) {
      int queued = 0;
      ::ioctl(outPipe[0], FIONREAD, &queued);
      if (queued >= pipeSize || exited) holdStdout = false;
      fds[0].events = holdStdout ? 0 : POLLIN;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // The short step lets us notice a child that exited while something it
    // started still holds the pipes open.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 50)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      if (exited) break;  // everything the child wrote has been read
      exited = ::waitpid(pid, &wstatus, WNOHANG) == pid;
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A terminal whose other end is closed reads as EIO.
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  if (timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << "timed out after " << options.timeout.count() << " ms and killed: "
                  << CommandLine(argv) << "\nstderr so far: " << Quoted(run.err, "  ");
  }
  if (!exited) {
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFSIGNALED(wstatus)) {
    run.status = -1;
    run.signal = WTERMSIG(wstatus);
  } else {
    run.status = WEXITSTATUS(wstatus);
  }
  return run;
}

std::string KivuroBinary() {
  const char* b = std::getenv("KIVURO_TEST_BINARY");
  return b && *b ? b : KIVURO_BINARY;
}

Run RunKivuro(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv;
  if (const char* w = std::getenv("KIVURO_TEST_WRAPPER")) {
    std::istringstream words(w);
    for (std::string word; words >> word;) argv.push_back(word);
  }
  argv.push_back(KivuroBinary());
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}

::testing::AssertionResult Matches(const Run& run, const std::string& out,
                                   const std::string& err, int status) {
  std::ostringstream msg;
  auto stream = [&](const char* name, const std::string& want, const std::string& got) {
    if (want == got) return;
    auto diff = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
    msg << "\n" << name << " differs at byte " << (diff.first - want.begin()) << ":"
        << "\n  expected: " << Quoted(want, "            ")
        << "\n  actual:   " << Quoted(got, "            ");
  };
  stream("stdout", out, run.out);
  stream("stderr", err, run.err);
  if (status != run.status) {
    msg << "\nexit status: expected " << status << ", actual " << run.status;
    if (run.signal != 0) msg << " (killed by signal " << run.signal << ")";
  }
  if (msg.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the run differs:" << msg.str();
}

}  // namespace kt
