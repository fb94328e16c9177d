// The departures command's output for a board of any length: each departure
// becomes its text (a line, or a compact form of its JSON) as it arrives,
// held until the board is complete, because a command that fails prints
// nothing. On a terminal, the service's control characters and invisible
// formatting marks in that text are shown as U+FFFD.
#pragma once

#include <string>

#include "context/context.hpp"
#include "error/error.hpp"
#include "kivuro/client.hpp"

namespace present {

struct BoardQuery {
  std::string stationID;
  std::string date;
  std::string time;
  std::int64_t limit = 0;
};

// Fetches the board and prints its lines; a failed write is ignored.
errors::Error PrintBoardText(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q);

// Fetches the board and prints it as JSON, byte for byte what
// kivuro::ToJSON of the whole answer and a newline would be; a failed write
// is the command's error.
errors::Error PrintBoardJSON(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q);

// Both outputs from one request, into strings as they would reach a pipe:
// for kivuro-mcp, which hands its client the text and the record together.
// With a limit above 0, the departures that a service sends beyond it are
// left out of both, as if it had sent no more.
errors::Error BoardOutputs(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q,
                           std::string& text, std::string& json);

}  // namespace present
