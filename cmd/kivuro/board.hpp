// The departures command's output for a board of any length: each departure
// is taken as it arrives, as its text line (on a terminal with the service's
// control and invisible formatting characters shown as U+FFFD) or, for
// JSON, in a compact form that becomes JSON only when the board is written.
// Everything is held until the board is complete, because a command that
// fails prints nothing.
#pragma once

#include <string>

#include "error/error.hpp"
#include "kivuro/client.hpp"

namespace cli {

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

}  // namespace cli
