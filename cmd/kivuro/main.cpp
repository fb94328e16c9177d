// kivuro: stations, departures and journeys from the kivuro service.
#include "main.hpp"

#include <string_view>

#include "flag/flag.hpp"
#include "kivuro/client.hpp"
#include "kivuro/feed.hpp"
#include "kivuro/mode.hpp"
#include "kivuro/plantype.hpp"
#include "kivuro/timefmt.hpp"
#include "sys/process.hpp"
#include "unicode/utf8.hpp"

namespace cli {
namespace {

using errors::Error;

const char* const version = "0.3.2";

const char* const kJSONHelp = "生の JSON を出力";
const char* const kDateHelp = "対象日 YYYYMMDD";
const char* const kTimeHelp = "HH:MM または HH:MM:SS";

std::string defaultHost() {
  std::string_view url = kivuro::kDefaultBaseURL;
  url.remove_prefix(url.find("://") + 3);
  return std::string(url.substr(0, url.find('/')));
}

void usage() {
  const std::string text = "kivuro - 日本の経路検索・発車案内 CLI（" + defaultHost() +
                           " を利用）\n"
                           "\n"
                           "使い方:\n"
                           "  kivuro suggest <駅名> [--limit N] [--json]\n"
                           "  kivuro plan <出発> <到着> [--date YYYYMMDD] [--time HH:MM] "
                           "[--type departure|arrival|first|last] [--json]\n"
                           "  kivuro departures <駅名> [--date YYYYMMDD] [--time HH:MM] [--limit N] [--json]\n"
                           "  kivuro mcp\n"
                           "  kivuro version\n";
  (void)sys::Write(sys::Stream::Out, text);
}

// Text output, gathered so that a long board costs few writes. A failed
// write is ignored: the command goes on and still succeeds.
class TextOut {
 public:
  ~TextOut() { Flush(); }
  void Line(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) Flush();
  }
  std::string& Buffer() { return buf_; }
  void Flush() {
    if (!buf_.empty()) (void)sys::Write(sys::Stream::Out, buf_);
    buf_.clear();
  }

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  std::string buf_;
};

// The whole JSON text in one write; a failure to write is the command's error.
template <class Record>
Error printJSON(const Record& r) {
  std::string text = kivuro::ToJSON(r);
  text += '\n';
  return sys::Write(sys::Stream::Out, text);
}

// Declares, reorders and parses a command's flags; a bad flag or a help
// request ends the process here.
void parseFlags(flag::FlagSet& fs, const std::vector<std::string>& args) {
  static const BoolFlags boolFlags{{"json", true}};
  flag::ParseOrExit(fs, reorderFlags(args, boolFlags),
                    [](std::string_view s) { (void)sys::Write(sys::Stream::Err, s); });
}

Error runSuggest(const context::Context& ctx, kivuro::Client& client, const std::vector<std::string>& args) {
  flag::FlagSet fs("suggest", {
                                  {"limit", flag::Kind::Int, std::int64_t{10}, "表示する駅の最大数"},
                                  {"json", flag::Kind::Bool, false, kJSONHelp},
                              });
  parseFlags(fs, args);
  if (fs.Args().size() != 1) return Error::New("使い方: kivuro suggest <駅名>");

  auto [stations, err] = client.Suggest(ctx, fs.Args()[0], fs.Int("limit"));
  if (err) return err;
  if (fs.Bool("json")) return printJSON(kivuro::SuggestResponse{std::move(stations)});

  TextOut out;
  for (const kivuro::Station& s : kivuro::Items(stations)) {
    std::string& b = out.Buffer();
    b += s.Name;
    b += '\t';
    b += s.NameKana;
    b += '\t';
    b += kivuro::FeedLabel(s.FeedName);
    out.Line("\n");
  }
  return {};
}

Error runDepartures(const context::Context& ctx, kivuro::Client& client, const std::vector<std::string>& args) {
  flag::FlagSet fs("departures", {
                                     {"date", flag::Kind::String, std::string(), kDateHelp},
                                     {"time", flag::Kind::String, std::string(), kTimeHelp},
                                     {"limit", flag::Kind::Int, std::int64_t{20}, "発車案内の最大件数"},
                                     {"json", flag::Kind::Bool, false, kJSONHelp},
                                 });
  parseFlags(fs, args);
  if (fs.Args().size() != 1) return Error::New("使い方: kivuro departures <駅名>");

  auto station = client.ResolveStation(ctx, fs.Args()[0]);
  if (station.err) return station.err;
  auto [board, err] = client.Departures(ctx, station.ID, fs.String("date"), fs.String("time"), fs.Int("limit"));
  if (err) return err;
  if (fs.Bool("json")) return printJSON(board);

  TextOut out;
  for (const kivuro::Departure& d : kivuro::Items(board.Departures)) {
    std::string& b = out.Buffer();
    b += kivuro::FormatServiceSeconds(d.DepartureSecs);
    b += '\t';
    b += kivuro::ModeLabel(d.Mode);
    b += '\t';
    b += d.RouteName;
    if (!d.Headsign.empty()) {
      b += " -> ";
      b += d.Headsign;
    }
    out.Line("\n");
  }
  return {};
}

void printPlan(TextOut& out, const kivuro::PlanResponse& plan) {
  using kivuro::FormatServiceSeconds;
  std::string& b = out.Buffer();
  b += plan.From.Name + " -> " + plan.To.Name + " (" + kivuro::TypeLabel(plan.Type) + ", " + plan.Timezone + ")";
  out.Line("\n");
  long long number = 0;
  for (const kivuro::Journey& j : kivuro::Items(plan.Journeys)) {
    // Whole minutes, truncated toward zero: -90 s is -1分, -30 s is 0分.
    b += "\n#" + std::to_string(++number) + ' ' + FormatServiceSeconds(j.DepartureSecs) + '-' +
         FormatServiceSeconds(j.ArrivalSecs) + "  " + std::to_string(j.DurationSecs / 60) + "分  乗換" +
         std::to_string(j.TransferCount) + "回";
    out.Line("\n");
    for (const kivuro::Leg& leg : kivuro::Items(j.Legs)) {
      b += "  " + FormatServiceSeconds(leg.DepartureSecs) + '-' + FormatServiceSeconds(leg.ArrivalSecs) + "  ";
      if (leg.Kind == "walk") {
        b += "徒歩";
      } else {
        b += unicode::TrimSpace(leg.RouteName + ' ' + leg.Headsign);
      }
      b += "  " + leg.From.Name + " -> " + leg.To.Name;
      out.Line("\n");
    }
  }
}

Error runPlan(const context::Context& ctx, kivuro::Client& client, const std::vector<std::string>& args) {
  flag::FlagSet fs("plan", {
                               {"date", flag::Kind::String, std::string(), kDateHelp},
                               {"time", flag::Kind::String, std::string(), kTimeHelp},
                               {"type", flag::Kind::String, std::string("departure"),
                                "departure|arrival|first|last（出発/到着/始発/終電）"},
                               {"num", flag::Kind::Int, std::int64_t{3}, "経路候補の数"},
                               {"json", flag::Kind::Bool, false, kJSONHelp},
                           });
  parseFlags(fs, args);
  if (fs.Args().size() != 2) return Error::New("使い方: kivuro plan <出発> <到着>");

  auto pair = client.ResolveStationPair(ctx, fs.Args()[0], fs.Args()[1]);
  if (pair.err) return pair.err;
  auto [plan, err] = client.Plan(ctx, pair.From.ID, pair.To.ID, fs.String("date"), fs.String("time"),
                                 fs.String("type"), fs.Int("num"));
  if (err) return err;
  if (fs.Bool("json")) return printJSON(plan);

  {
    TextOut out;
    printPlan(out, plan);
  }  // flushed: the notice must come after all of the plan
  if (planIsWalkOnly(plan)) {
    (void)sys::Write(sys::Stream::Err,
                     "※ 公共交通機関の経路が見つからず、徒歩のみの結果です。"
                     "指定した地点の周辺に運行データが無い場合に起きます。\n");
  }
  return {};
}

}  // namespace

std::vector<std::string> reorderFlags(const std::vector<std::string>& args, const BoolFlags& boolFlags) {
  std::vector<std::string> flags, positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      positionals.push_back(a);
      continue;
    }
    flags.push_back(a);
    if (a.find('=') != std::string::npos) continue;
    const std::string_view name = std::string_view(a).substr(a.find_first_not_of('-') == std::string::npos
                                                                 ? a.size()
                                                                 : a.find_first_not_of('-'));
    // A yes/no flag never takes the next argument, and a next argument that
    // looks like a flag (a negative number too) is left to stand alone.
    if (boolFlags.contains(name) || i + 1 >= args.size()) continue;
    const std::string& next = args[i + 1];
    if (!next.empty() && next[0] == '-') continue;
    flags.push_back(next);
    ++i;
  }
  flags.insert(flags.end(), positionals.begin(), positionals.end());
  return flags;
}

bool planIsWalkOnly(const kivuro::PlanResponse& plan) {
  for (const kivuro::Journey& j : kivuro::Items(plan.Journeys)) {
    for (const kivuro::Leg& leg : kivuro::Items(j.Legs)) {
      if (leg.Kind != "walk") return false;
    }
  }
  return true;
}

Error run(const context::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return {};
  }
  // Cheap: the network is set up only by the first request.
  kivuro::Client client = kivuro::NewClient(sys::Getenv("KIVURO_API_BASE_URL"));

  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "suggest") return runSuggest(ctx, client, rest);
  if (word == "departures") return runDepartures(ctx, client, rest);
  if (word == "plan") return runPlan(ctx, client, rest);
  if (word == "mcp") return Error::New("MCP サーバーは計画中です。設計は GitHub の issue を参照してください");
  if (word == "version" || word == "-v" || word == "--version") {
    (void)sys::Write(sys::Stream::Out, std::string("kivuro ") + version + "\n");
    return {};
  }
  if (word == "help" || word == "-h" || word == "--help") {
    usage();
    return {};
  }
  return Error::New("不明なコマンド: " + word);
}

}  // namespace cli

#ifndef KIVURO_NO_MAIN
int main(int argc, char** argv) {
  const std::vector<std::string> args = sys::Start(argc, argv);
  if (errors::Error err = cli::run(context::Context::Background(), args)) {
    (void)sys::Write(sys::Stream::Err, "エラー: " + err.text() + "\n");
    return 1;
  }
  return 0;
}
#endif
