#include "present/board.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "json/writer.hpp"
#include "kivuro/mode.hpp"
#include "kivuro/timefmt.hpp"
#include "present/output.hpp"
#include "sys/process.hpp"
#include "sys/spool.hpp"
#include "term/term.hpp"

namespace present {
namespace {

using errors::Error;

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

// Records of a flat type (text and number fields only) kept in a compact
// form until they are written: for each field in the order of the record's
// table, a text as its length (4 bytes) and its bytes, a number as its 8
// bytes; about half the size of their JSON. The table is the one list of
// the fields, so the held form and the JSON written from it follow it.
class HeldRecords {
 public:
  explicit HeldRecords(const json::RecordDesc& desc) : desc_(desc) {}

  void Hold(const void* record) {
    std::size_t size = 0;
    for (const json::FieldDesc& f : desc_.fields) {
      if (f.kind == json::FieldKind::Text) size += kLength + text(f, record).size();
      if (f.kind == json::FieldKind::Int || f.kind == json::FieldKind::Double) size += 8;
    }
    // The writer may read a little past the last text (ElementWriter::kReadPast).
    char* p = held_.Room(size + json::ElementWriter::kReadPast);
    for (const json::FieldDesc& f : desc_.fields) {
      const void* v = f.at_const(record);
      switch (f.kind) {
        case json::FieldKind::Text: {
          const std::string& s = *static_cast<const std::string*>(v);
          const auto n = static_cast<std::uint32_t>(s.size());
          std::memcpy(p, &n, kLength);
          std::memcpy(p + kLength, s.data(), n);
          p += kLength + n;
          break;
        }
        case json::FieldKind::Int:
        case json::FieldKind::Double:  // both 8 bytes, told apart by the table when read
          std::memcpy(p, v, 8);
          p += 8;
          break;
        case json::FieldKind::Record:
        case json::FieldKind::List:
          break;  // not in a flat record (ElementWriter::Flat)
      }
    }
    held_.Commit(size);
    ++count_;
  }

  void Restart() {
    held_.Clear();
    count_ = 0;
  }

  std::size_t Count() const { return count_; }

  // Calls each with the values of one record, in the order of the table,
  // for every record held, and stops at the first error.
  template <class Each>
  errors::Error ForEach(Each&& each) const {
    std::vector<json::ElementWriter::Value> values(desc_.fields.size());
    return held_.Drain([&](std::string_view block) -> errors::Error {
      for (const char* p = block.data(); p < block.data() + block.size();) {
        for (std::size_t i = 0; i < values.size(); ++i) {
          json::ElementWriter::Value& v = values[i];
          switch (desc_.fields[i].kind) {
            case json::FieldKind::Text: {
              std::uint32_t n = 0;
              std::memcpy(&n, p, kLength);
              v.text = std::string_view(p + kLength, n);
              p += kLength + n;
              break;
            }
            case json::FieldKind::Int:
              std::memcpy(&v.number, p, 8);
              p += 8;
              break;
            case json::FieldKind::Double:
              std::memcpy(&v.real, p, 8);
              p += 8;
              break;
            case json::FieldKind::Record:
            case json::FieldKind::List:
              break;
          }
        }
        if (errors::Error err = each(std::span<const json::ElementWriter::Value>(values))) return err;
      }
      return {};
    });
  }

 private:
  static constexpr std::size_t kLength = sizeof(std::uint32_t);
  static const std::string& text(const json::FieldDesc& f, const void* record) {
    return *static_cast<const std::string*>(f.at_const(record));
  }
  const json::RecordDesc& desc_;
  sys::Spool held_;
  std::size_t count_ = 0;
};

// The departures list of a board's table: the field whose member is the
// record's Departures.
const json::FieldDesc& departuresField(const json::RecordDesc& board) {
  static const kivuro::DeparturesResponse sample;
  for (const json::FieldDesc& f : board.fields) {
    if (f.at_const(&sample) == &sample.Departures) return f;
  }
  std::abort();  // the table describes every member (a static_assert beside it)
}

// The board's JSON and a newline, byte for byte what kivuro::ToJSON of the
// whole answer and a newline would be, passed to write in pieces; stops at
// the first error.
template <class Write>
Error writeBoardJSON(const kivuro::DeparturesResponse& board, const HeldRecords& held, Write&& write) {
  const json::RecordDesc& desc = kivuro::DescOf(board);
  const json::FieldDesc& list = departuresField(desc);
  // The board around its departures, split where they go.
  json::Writer around;
  json::HeldList at{&list, held.Count()};
  json::WriteRecord(around, desc, &board, at);
  const std::string_view text = around.Text();
  // An absent list is written as null, with no departures to go anywhere.
  if (!board.Departures) return write(std::string(text) + "\n");
  if (Error e = write(text.substr(0, at.at))) return e;

  // The departures' text goes out whenever this much has gathered. Each is
  // written straight into the buffer; its texts came from the decoder, so
  // they are valid UTF-8.
  constexpr std::size_t kPiece = 256 * 1024;
  const json::ElementWriter element(*list.record, 2);
  std::vector<char> buf;  // grows with a short board, to a little past kPiece with a long one
  std::size_t used = 0;
  bool first = true;
  Error err = held.ForEach([&](std::span<const json::ElementWriter::Value> values) -> Error {
    const std::size_t most = element.Most(values);
    if (buf.size() - used < most) buf.resize(used + most);
    used = static_cast<std::size_t>(element.PutValid(buf.data() + used, values, first) - buf.data());
    first = false;
    if (used < kPiece) return {};
    Error e = write(std::string_view(buf.data(), used));
    used = 0;
    return e;
  });
  if (err) return err;
  std::string rest(buf.data(), used);
  rest += text.substr(at.at);
  rest += '\n';
  return write(rest);
}

const json::RecordDesc& departureDesc() {
  return *departuresField(kivuro::DescOf(kivuro::DeparturesResponse{})).record;
}

}  // namespace

Error PrintBoardText(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q) {
  const Output stdout_ = Output::Standard();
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
  const Output out = Output::Standard();
  HeldRecords held(departureDesc());
  const kivuro::Client::DepartureSink sink{[&](const kivuro::Departure& d) { held.Hold(&d); },
                                           [&] { held.Restart(); }};
  auto [board, err] = client.DeparturesEach(ctx, q.stationID, q.date, q.time, q.limit, sink);
  if (err) return err;
  return writeBoardJSON(board, held, [&](std::string_view s) { return out.Write(s); });
}

Error BoardOutputs(const context::Context& ctx, kivuro::Client& client, const BoardQuery& q, std::string& text,
                   std::string& json) {
  sys::Spool lines;
  HeldRecords held(departureDesc());
  std::string shown;
  const kivuro::Client::DepartureSink sink{[&](const kivuro::Departure& d) {
                                             // Beyond the limit only the service is at fault:
                                             // nothing more is kept.
                                             if (q.limit > 0 && held.Count() >= static_cast<std::size_t>(q.limit)) {
                                               return;
                                             }
                                             appendLine(lines, d, false, shown);
                                             held.Hold(&d);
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
  return writeBoardJSON(board, held, into(json));
}

}  // namespace present
