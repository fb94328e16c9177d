#include "board.hpp"

#include <cstring>

#include "kivuro/mode.hpp"
#include "kivuro/timefmt.hpp"
#include "sys/process.hpp"
#include "sys/spool.hpp"
#include "term/term.hpp"

namespace cli {
namespace {

using errors::Error;

// Standard output as term::Sink treats it: on a terminal, text received from
// the service has its control characters shown as U+FFFD.
struct Out {
  bool terminal = sys::IsTerminal(sys::Stream::Out);

  // Text the program laid out itself, with received text inside it whose
  // only newlines are the layout's own (a board's lines, or JSON, whose
  // strings have every control character escaped).
  Error Write(std::string_view text) const {
    if (!terminal) return sys::Write(sys::Stream::Out, text);
    std::string shown;
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t nl = rest.find('\n');
      term::AppendShown(shown, rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      shown += '\n';
      rest.remove_prefix(nl + 1);
    }
    return sys::Write(sys::Stream::Out, shown);
  }
};

// One line: time, mode label and route (with " -> " and the headsign when
// there is one), tab-separated, written straight into the spool. On a
// terminal, control characters in the received texts (a tab or a newline
// too) are shown as U+FFFD here, before the line's own tabs and newline.
void appendLine(sys::Spool& out, const kivuro::Departure& d, bool terminal, std::string& shown) {
  std::string_view label = kivuro::ModeLabelOf(d.Mode);
  std::string_view route = d.RouteName, headsign = d.Headsign;
  if (terminal) {
    shown.clear();
    term::AppendShown(shown, label);
    const std::size_t l = shown.size();
    term::AppendShown(shown, route);
    const std::size_t r = shown.size();
    term::AppendShown(shown, headsign);
    label = std::string_view(shown).substr(0, l);
    route = std::string_view(shown).substr(l, r - l);
    headsign = std::string_view(shown).substr(r);
  }
  const std::size_t most = kivuro::kServiceTimeMax + label.size() + route.size() + headsign.size() + 8;
  char* const start = out.Room(most);
  char* p = start + kivuro::FormatServiceSecondsTo(start, d.DepartureSecs);
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  *p++ = '\t';
  put(label);
  *p++ = '\t';
  put(route);
  if (!d.Headsign.empty()) {
    put(" -> ");
    put(headsign);
  }
  *p++ = '\n';
  out.Commit(static_cast<std::size_t>(p - start));
}

}  // namespace

Error PrintBoardText(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q) {
  const Out stdout_;
  sys::Spool out;
  std::string shown;
  const kivuro::Client::DepartureSink sink{
      [&](const kivuro::Departure& d) { appendLine(out, d, stdout_.terminal, shown); }, [&] { out.Clear(); }};
  auto [board, err] = client.DeparturesEach(ctx, q.stationID, q.date, q.time, q.limit, sink);
  if (err) return err;
  // The lines are shown already: they go out as they are. After a failed
  // write the rest is dropped, and the command still succeeds.
  (void)out.Drain([](std::string_view s) { return sys::Write(sys::Stream::Out, s); });
  return {};
}

Error PrintBoardJSON(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q) {
  const Out stdout_;
  kivuro::DeparturesJSON json;
  const kivuro::Client::DepartureSink sink{[&](const kivuro::Departure& d) { json.Hold(d); },
                                           [&] { json.Restart(); }};
  auto [board, err] = client.DeparturesEach(ctx, q.stationID, q.date, q.time, q.limit, sink);
  if (err) return err;
  return json.Write(board, [&](std::string_view s) { return stdout_.Write(s); });
}

Error BoardOutputs(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q, std::string& text,
                   std::string& json) {
  sys::Spool lines;
  kivuro::DeparturesJSON held;
  std::string shown;
  const kivuro::Client::DepartureSink sink{[&](const kivuro::Departure& d) {
                                             appendLine(lines, d, false, shown);
                                             held.Hold(d);
                                           },
                                           [&] {
                                             lines.Clear();
                                             held.Restart();
                                           }};
  auto [board, err] = client.DeparturesEach(ctx, q.stationID, q.date, q.time, q.limit, sink);
  if (err) return err;
  const auto into = [](std::string& s) {
    s.clear();
    return [&s](std::string_view piece) {
      s.append(piece);
      return Error{};
    };
  };
  if (auto e = lines.Drain(into(text))) return e;
  return held.Write(board, into(json));
}

}  // namespace cli
