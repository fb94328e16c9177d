#pragma once

// Runs kivuro (or any program) as a child process with a controlled
// environment, so tests observe exactly what a user would see.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kt {

struct Run {
  std::string out{}, err{};
  int status = -1;  // exit code; -1 when killed by a signal
  int signal = 0;
};

struct RunOptions {
  std::map<std::string, std::string> env{};
  std::vector<std::string> unset{};
  // Terminal: a pseudo-terminal in raw mode, so the bytes read back are the
  // bytes written. NonBlockingSlowReader: a pipe left O_NONBLOCK, read only
  // once the child has filled it.
  enum class Stdout { Capture, Closed, DevFull, Terminal, NonBlockingSlowReader } stdoutMode = Stdout::Capture;
  bool stderrTerminal = false;
  // RLIMIT_AS of the child in bytes; 0 leaves it as inherited.
  long long addressSpaceLimit = 0;
  // Exceeding it kills the child and fails the current test.
  std::chrono::milliseconds timeout{20000};
};

// Before `unset` and `env` apply, the child loses the inherited variables
// that would point it at another service, proxy or trust store.
Run RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
Run RunKivuro(const std::vector<std::string>& args, const RunOptions& options = {});

// KIVURO_TEST_BINARY when set, else the binary this build produced.
std::string KivuroBinary();

// Bytes made visible: escapes for control bytes and invalid UTF-8, valid
// UTF-8 left as is.
std::string Visible(const std::string& bytes);

// EXPECT_TRUE(kt::Matches(run, "out\n", "", 0)) reports every stream that
// differs, expected against actual.
::testing::AssertionResult Matches(const Run& run, const std::string& out,
                                   const std::string& err, int status);

}  // namespace kt
