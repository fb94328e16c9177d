// The stdio transport: one JSON-RPC message per line in, one answer per line
// out. Lines are read on the calling thread; tool calls run on a few worker
// threads beside it, so a later message (a cancellation) is read while a
// call waits for the service.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "error/error.hpp"
#include "mcp/server.hpp"

namespace mcp {

struct Streams {
  // Reads what is there, at most size bytes; 0 bytes: the input has ended.
  std::function<std::pair<std::size_t, errors::Error>(char* buf, std::size_t size)> read;
  // Writes one answer line, its newline included.
  std::function<void(std::string_view line)> write;
};

// What the transport needs of the methods; a Server, or a stub in tests.
struct Handler {
  std::function<Server::Job(std::string_view message)> accept;
  std::function<void()> cancelAll;
};
Handler HandlerOf(Server& server);  // with cancellation by id

struct StdioOptions {
  std::size_t maxLine = 4 << 20;  // longer lines are refused whole
  unsigned workers = 8;
  // Calls waiting for a worker; one more is answered at once as busy.
  std::size_t maxQueued = 256;
};

// Serves until the input ends or fails. Calls still running are cancelled
// then, and the function returns at once without waiting for them, nor for
// an answer being written: the caller ends the process. No answer begins
// after it returns.
errors::Error ServeStdio(const Handler& handler, const Streams& io, const StdioOptions& options = {});

// The process's standard input and output.
Streams StandardStreams();

}  // namespace mcp
