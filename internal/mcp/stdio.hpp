// The stdio transport: one JSON-RPC message per line in, one answer per line
// out. Lines are read on the calling thread; tool calls run on a few worker
// threads beside it, and every answer is written by one writer thread, so a
// later message (a cancellation, the end of input) is read while a call
// waits for the service or an answer waits for the client to read it.
#pragma once

#include <chrono>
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
  // Writes the next piece of the output, all of it; a line may come in
  // several pieces. A failure means the output is gone: nothing more is
  // written to it.
  std::function<errors::Error(std::string_view bytes)> write;
};

// What the transport needs of the methods; a Server, or a stub in tests.
struct Handler {
  std::function<Server::Job(std::string_view message)> accept;
  // The input has ended: every call still running or queued ends, each
  // with an answer saying so (a call the client cancelled still gets none).
  std::function<void()> cancelAll;
};
Handler HandlerOf(Server& server);  // with cancellation by id

struct StdioOptions {
  std::size_t maxLine = 4 << 20;  // longer lines are refused whole
  unsigned workers = 8;
  // Calls waiting for a worker; one more is answered at once as busy.
  std::size_t maxQueued = 256;
  // Bytes of answers waiting for the client to read them. A worker whose
  // answer finds no room waits for it; the reader never waits, and an
  // answer of its own that finds the queue at twice this is dropped.
  std::size_t maxUnwritten = 4 << 20;
  // At the end of input, how long the calls still running may take before
  // they are cancelled: long enough for `printf ... | kivuro-mcp` to get an
  // answer from a service that is up, short enough for a client that
  // closes the input to stop the server and sends SIGTERM a few seconds
  // later.
  std::chrono::milliseconds grace{2000};
  // After that, how long the output may take nothing before serving ends
  // anyway: the client has stopped reading.
  std::chrono::milliseconds stall{3000};
};

// Serves until the input ends or fails. Then the calls still running have
// options.grace to finish; those left are cancelled and answered as such.
// Returns once every answer has been written whole, or when the answers
// still to come have made no progress for options.stall (a call that does
// not end when cancelled, or a client that reads nothing): a line then
// being written may be left unfinished, and the caller ends the process
// without waiting for it. No line begins after it returns.
errors::Error ServeStdio(const Handler& handler, const Streams& io, const StdioOptions& options = {});

// The process's standard input and output.
Streams StandardStreams();

}  // namespace mcp
