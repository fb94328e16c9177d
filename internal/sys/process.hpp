// The process's edge: arguments, environment and the standard streams. This
// is the only place that knows the operating system; everything else takes
// UTF-8 text from here and hands output bytes back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace sys {

// Prepares the standard streams and returns the arguments after the program
// name as UTF-8.
std::vector<std::string> Start(int argc, char** argv);

// The variable's value as UTF-8, empty when unset.
std::string Getenv(const char* name);

// Reads what standard input holds, at most size bytes, waiting for some:
// 0 bytes read means the input has ended.
std::pair<std::size_t, errors::Error> ReadIn(char* buf, std::size_t size);

enum class Stream { Out, Err };

// Writes all of data, byte for byte. A stream that would block (one left
// non-blocking by the parent) is waited for, not failed.
errors::Error Write(Stream stream, std::string_view data);

// Whether a terminal (on Windows a console) shows the stream.
bool IsTerminal(Stream stream);

// Runs the program called name (name.exe on Windows) that lies in the folder
// of this process's own executable, with args after its name and this
// process's standard streams, and gives its exit status. On POSIX systems
// this process becomes that program, so only a failure returns.
[[nodiscard]] std::pair<int, errors::Error> RunBeside(std::string_view name, const std::vector<std::string>& args);

}  // namespace sys
