#include "board.hpp"

#include <cstring>

#include "kivuro/mode.hpp"
#include "kivuro/timefmt.hpp"
#include "sys/process.hpp"
#include "sys/spool.hpp"

namespace cli {
namespace {

using errors::Error;

// One line: time, mode label and route (with " -> " and the headsign when
// there is one), tab-separated, written straight into the spool.
void appendLine(sys::Spool& out, const kivuro::Departure& d) {
  const std::string_view label = kivuro::ModeLabelOf(d.Mode);
  const std::size_t most =
      kivuro::kServiceTimeMax + label.size() + d.RouteName.size() + d.Headsign.size() + 8;
  char* const start = out.Room(most);
  char* p = start + kivuro::FormatServiceSecondsTo(start, d.DepartureSecs);
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  *p++ = '\t';
  put(label);
  *p++ = '\t';
  put(d.RouteName);
  if (!d.Headsign.empty()) {
    put(" -> ");
    put(d.Headsign);
  }
  *p++ = '\n';
  out.Commit(static_cast<std::size_t>(p - start));
}

Error writeOut(std::string_view s) { return sys::Write(sys::Stream::Out, s); }

}  // namespace

Error PrintBoardText(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q) {
  sys::Spool out;
  const kivuro::Client::DepartureSink sink{[&](const kivuro::Departure& d) { appendLine(out, d); },
                                           [&] { out.Clear(); }};
  auto [board, err] = client.DeparturesEach(ctx, q.stationID, q.date, q.time, q.limit, sink);
  if (err) return err;
  (void)out.Drain([](std::string_view s) {
    (void)writeOut(s);
    return Error{};
  });
  return {};
}

Error PrintBoardJSON(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q) {
  kivuro::DeparturesJSON json;
  const kivuro::Client::DepartureSink sink{[&](const kivuro::Departure& d) { json.Hold(d); },
                                           [&] { json.Restart(); }};
  auto [board, err] = client.DeparturesEach(ctx, q.stationID, q.date, q.time, q.limit, sink);
  if (err) return err;
  return json.Write(board, writeOut);
}

}  // namespace cli
