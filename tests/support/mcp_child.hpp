#pragma once

// kivuro-mcp as a child process that the test talks to over its standard
// input and output, line by line, as an MCP client does.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kt {

class McpChild {
 public:
  // Starts the program with KIVURO_API_BASE_URL set to baseURL and without
  // the inherited variables that would send it elsewhere.
  McpChild(const std::vector<std::string>& argv, const std::string& baseURL);
  ~McpChild();  // kills the child if it still runs
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  void Send(const std::string& line);  // the newline is added
  // The next line of standard output without its newline; nullopt after
  // the time-out or at the end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether standard output has something to read before the time-out,
  // read or not: the child has begun to write.
  bool OutputWaiting(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next line of standard error.
  std::optional<std::string> ReadErrLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void CloseInput();
  int Pid() const { return pid_; }
  // The exit status, -1 when it did not end in time (it is killed then), or
  // 128 + the signal that ended it.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::optional<std::string> readLine(int fd, std::string& buf, std::chrono::milliseconds timeout);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
};

std::string McpBinary();

}  // namespace kt
