// kivuro: stations, departures and journeys from the kivuro service.
#include "main.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>

#include "flag/flag.hpp"
#include "kivuro/client.hpp"
#include "present/board.hpp"
#include "present/output.hpp"
#include "present/print.hpp"
#include "sys/process.hpp"
#include "term/term.hpp"

namespace cli {
namespace {

using errors::Error;

const char* const version = KIVURO_VERSION;  // project() in CMakeLists.txt

std::string defaultHost() {
  std::string_view url = kivuro::kDefaultBaseURL;
  url.remove_prefix(url.find("://") + 3);
  return std::string(url.substr(0, url.find('/')));
}

void usage() {
  std::string text = "kivuro - 日本の経路検索・発車案内 CLI（" + defaultHost() + " を利用）\n\n使い方:\n";
  for (const Command& c : Commands()) {
    if (c.inUsage) text += UsageLine(c) + "\n";
  }
  term::Sink out(sys::Stream::Out);
  out.Own(text);
}

// The whole JSON text in one write; a failure to write is the command's error.
template <class Record>
Error printJSON(const Record& r) {
  std::string text = kivuro::ToJSON(r);
  text += '\n';
  return present::Output::Standard().Write(text);
}

// ------------------------------------------------- how a row runs

void writeErr(std::string_view s) { (void)sys::Write(sys::Stream::Err, s); }

// The flags that never take the next argument as their value.
BoolFlags switches(std::span<const Option> options) {
  BoolFlags set;
  for (const Option& o : options) {
    if (o.kind() == flag::Kind::Bool) set.emplace(o.name, true);
  }
  return set;
}

// Declares, reorders and parses the command's flags (a bad flag or a help
// request ends the process here), then checks the count of positional
// arguments before the handler runs.
template <const auto& Options, Error (*Run)(Env, const flag::Flags<Options>&)>
Error parseAndRun(const Command& c, Env env, const std::vector<std::string>& args) {
  flag::Flags<Options> fs{std::string(c.word)};
  flag::ParseOrExit(fs, reorderFlags(args, switches(Options)), writeErr);
  if (fs.Args().size() != c.positionals.size()) {
    std::string text = "使い方: kivuro " + std::string(c.word);
    for (const std::string_view p : c.positionals) text += " <" + std::string(p) + ">";
    return Error::New(text);
  }
  return Run(env, fs);
}

// A row whose word reads flags. Its options are the very table that the
// handler reads, so what is shown and what is parsed cannot differ.
template <const auto& Options, Error (*Run)(Env, const flag::Flags<Options>&)>
constexpr Command withFlags(Command c) {
  c.options = Options;
  c.run = parseAndRun<Options, Run>;
  return c;
}

// ------------------------------------------------------------ the table
// Everything the command line accepts. A new flag takes three steps:
//   1. a row in its command's options: name, default, one-line help (the
//      -h text, which the manual page repeats), placeholder, and where the
//      manual page needs more, its further words;
//   2. a Get<"name">() in the command's handler (a name not in the table
//      does not build);
//   3. the update-generated target, which rewrites the completions and the
//      manual page's synopsis and options from the table (the
//      generated_parts test fails until it has run).

constexpr Option kJSON{{"json", false, "生の JSON を出力"}};
constexpr Option kDate{{"date", "", "対象日 YYYYMMDD"}, "YYYYMMDD", {}, true, {}, "通常は今日"};
constexpr Option kTime{{"time", "", "HH:MM または HH:MM:SS"}, "HH:MM", {}, true, {}, "通常は現在時刻"};

constexpr Option kSuggestOptions[] = {
    {{"limit", 10, "表示する駅の最大数"}, "N"},
    kJSON,
};
constexpr Option kPlanOptions[] = {
    kDate,
    kTime,
    {{"type", "departure", "departure|arrival|first|last（出発/到着/始発/終電）"},
     "departure|arrival|first|last",
     "departure arrival first last",
     true,
     "departure では --time が出発時刻、arrival では到着時刻です。"},
    {{"num", 3, "経路候補の数"}, "N", {}, /*inUsage=*/false},
    kJSON,
};
constexpr Option kDeparturesOptions[] = {
    kDate,
    kTime,
    {{"limit", 20, "発車案内の最大件数"}, "N"},
    kJSON,
};

// Read by kivuro-mcp, which `kivuro mcp` runs: the rows only show them.
constexpr Option kMCPOptions[] = {
    {{"http", "", "HTTP で待ち受けるアドレス"},
     "[HOST:]PORT",
     {},
     true,
     "http://HOST:PORT/mcp で Streamable HTTP を待ち受けます。HOST の既定は 127.0.0.1、PORT 0 は空きポートです。",
     {},
     false,
     "指定しなければ標準入出力で待ち受けます。"},
    {{"allow-origin", "", "ページから呼び出してよいオリジン"},
     "ORIGIN",
     {},
     true,
     "ループバックのオリジンのほかに、この Origin を送るページからの要求を受け付けます。--http と共に指定します。",
     {},
     true,
     "指定しなければループバックのオリジンだけです。"},
};

constexpr std::string_view kStation[] = {"駅名"};
constexpr std::string_view kPlaces[] = {"出発", "到着"};
constexpr std::string_view kVersionAliases[] = {"-v", "--version"};
constexpr std::string_view kHelpAliases[] = {"-h", "--help"};

Error runSuggest(Env env, const flag::Flags<kSuggestOptions>& fs);
Error runPlan(Env env, const flag::Flags<kPlanOptions>& fs);
Error runDepartures(Env env, const flag::Flags<kDeparturesOptions>& fs);
Error runMCP(const Command&, Env, const std::vector<std::string>&);
Error runVersion(const Command&, Env, const std::vector<std::string>&);
Error runHelp(const Command&, Env, const std::vector<std::string>&);

constexpr Command kCommands[] = {
    withFlags<kSuggestOptions, runSuggest>({.word = "suggest", .positionals = kStation, .about = "駅名の候補を表示する"}),
    withFlags<kPlanOptions, runPlan>(
        {.word = "plan", .positionals = kPlaces, .stations = true, .about = "2 地点間の経路を検索する"}),
    withFlags<kDeparturesOptions, runDepartures>(
        {.word = "departures", .positionals = kStation, .stations = true, .about = "駅の発車案内を表示する"}),
    {.word = "mcp", .options = kMCPOptions, .about = "MCP サーバーとして動く（kivuro-mcp と同じ）", .run = runMCP},
    {.word = "version", .aliases = kVersionAliases, .about = "バージョンを表示する", .run = runVersion},
    {.word = "help", .aliases = kHelpAliases, .inUsage = false, .about = "使い方を表示する", .run = runHelp},
};

// ------------------------------------------------------- from the table

// Every word, alias included, selects one row.
constexpr bool wordsAreUnique() {
  std::vector<std::string_view> seen;
  for (const Command& c : kCommands) {
    seen.push_back(c.word);
    seen.insert(seen.end(), c.aliases.begin(), c.aliases.end());
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (seen[i] == seen[j]) return false;
    }
  }
  return true;
}
static_assert(wordsAreUnique(), "two rows of the command table claim one word");

// The server is its own program, so kivuro's start-up and size stay those
// of a command-line tool; its arguments are its own to read.
Error runMCP(const Command&, Env, const std::vector<std::string>& args) {
  auto [status, err] = sys::RunBeside("kivuro-mcp", args);
  if (err) return err;
  std::exit(status);
}

Error runVersion(const Command&, Env, const std::vector<std::string>&) {
  term::Sink out(sys::Stream::Out);
  out.Own(std::string("kivuro ") + version + "\n");
  return {};
}

Error runHelp(const Command&, Env, const std::vector<std::string>&) {
  usage();
  return {};
}

// ------------------------------------------------------------ commands

Error runSuggest(Env env, const flag::Flags<kSuggestOptions>& fs) {
  auto [stations, err] = env.client.Suggest(env.ctx, fs.Args()[0], fs.Get<"limit">());
  if (err) return err;
  if (fs.Get<"json">()) return printJSON(kivuro::SuggestResponse{std::move(stations)});

  // A failed write of a text line is ignored: the command still succeeds.
  term::Sink out(sys::Stream::Out);
  present::printSuggest(out, kivuro::Items(stations));
  return {};
}

Error runDepartures(Env env, const flag::Flags<kDeparturesOptions>& fs) {
  auto station = env.client.ResolveStation(env.ctx, fs.Args()[0]);
  if (station.err) return station.err;
  const present::BoardQuery q{station.ID, fs.Get<"date">(), fs.Get<"time">(), fs.Get<"limit">()};
  return fs.Get<"json">() ? present::PrintBoardJSON(env.ctx, env.client, q)
                          : present::PrintBoardText(env.ctx, env.client, q);
}

Error runPlan(Env env, const flag::Flags<kPlanOptions>& fs) {
  auto pair = env.client.ResolveStationPair(env.ctx, fs.Args()[0], fs.Args()[1]);
  if (pair.err) return pair.err;
  auto [plan, err] = env.client.Plan(env.ctx, pair.From.ID, pair.To.ID, fs.Get<"date">(), fs.Get<"time">(),
                                     fs.Get<"type">(), fs.Get<"num">());
  if (err) return err;
  if (fs.Get<"json">()) return printJSON(plan);

  {
    term::Sink out(sys::Stream::Out);
    present::printPlan(out, plan);
  }  // flushed: the notice must come after all of the plan
  if (kivuro::PlanIsWalkOnly(plan)) {
    term::Sink err(sys::Stream::Err);
    err.Own(present::kWalkOnlyNotice);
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

Error run(const context::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return {};
  }
  // Cheap: the network is set up only by the first request.
  kivuro::Client client = kivuro::NewClient(sys::Getenv("KIVURO_API_BASE_URL"));

  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const Command& c : kCommands) {
    if (word == c.word || std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) {
      return c.run(c, Env{ctx, client}, rest);
    }
  }
  return Error::New("不明なコマンド: " + word);
}

std::span<const Command> Commands() { return kCommands; }

std::string UsageLine(const Command& c) {
  std::string line = "  kivuro ";
  line += c.word;
  for (const std::string_view p : c.positionals) {
    line += " <";
    line += p;
    line += '>';
  }
  for (const Option& o : c.options) {
    if (!o.inUsage) continue;
    line += " [--";
    line += o.name;
    if (!o.meta.empty()) {
      line += ' ';
      line += o.meta;
    }
    line += ']';
    if (o.repeats) line += "...";
  }
  return line;
}

}  // namespace cli

#ifndef KIVURO_NO_MAIN
int main(int argc, char** argv) {
  const std::vector<std::string> args = sys::Start(argc, argv);
  errors::Error err;
  try {
    err = cli::run(context::Context::Background(), args);
  } catch (const std::bad_alloc&) {
    // A huge answer met outside the transfer (which reports its own): the
    // usual error line, not an abort. Unwinding has freed what was taken.
    err = errors::Error::New("out of memory");
  }
  if (err) {
    // The service's words in the error are shown safely on a terminal.
    term::Sink out(sys::Stream::Err);
    out.Own("エラー: ");
    for (const errors::Error::Part& part : err.Parts()) {
      if (part.received) {
        out.Received(part.text);
      } else {
        out.Own(part.text);
      }
    }
    out.Own("\n");
    return 1;
  }
  return 0;
}
#endif
