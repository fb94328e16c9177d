// The built program as a user runs it: a real process against a scripted
// service on 127.0.0.1, comparing stdout, stderr and the exit status exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace {

using kt::FakeService;
using kt::Reply;

// Compared byte for byte with stdout, so a change to the program's usage text, spacing included,
// has to be made here too. The Driver tests expect it with status 0, both for no arguments and for
// the help words.
const std::string kUsage =
    "kivuro - 日本の経路検索・発車案内 CLI（api.kivuro.jp を利用）\n"
    "\n"
    "使い方:\n"
    "  kivuro suggest <駅名> [--limit N] [--json]\n"
    "  kivuro plan <出発> <到着> [--date YYYYMMDD] [--time HH:MM] [--type departure|arrival|first|last] [--json]\n"
    "  kivuro departures <駅名> [--date YYYYMMDD] [--time HH:MM] [--limit N] [--json]\n"
    "  kivuro mcp [--http [HOST:]PORT] [--allow-origin ORIGIN]...\n"
    "  kivuro version\n";

// Expected on stderr, never on stdout: alone with status 0 when help is asked for, and after a
// line naming the problem with status 2 when a flag cannot be parsed. Flags are listed with one
// dash even where the test types two.
const std::string kSuggestSummary =
    "Usage of suggest:\n"
    "  -json\n"
    "    \t生の JSON を出力\n"
    "  -limit int\n"
    "    \t表示する駅の最大数 (default 10)\n";

// The default of 20 shown here is the same number that the Departures tests expect in the request
// as limit=20 when no --limit is given, so the two have to change together.
const std::string kDeparturesSummary =
    "Usage of departures:\n"
    "  -date string\n"
    "    \t対象日 YYYYMMDD\n"
    "  -json\n"
    "    \t生の JSON を出力\n"
    "  -limit int\n"
    "    \t発車案内の最大件数 (default 20)\n"
    "  -time string\n"
    "    \tHH:MM または HH:MM:SS\n";

// Both defaults are visible in the Plan tests' requests: 3 as numItineraries=3 and departure as
// type=departure. The default of a string flag is printed in quotes, that of a number without
// them.
const std::string kPlanSummary =
    "Usage of plan:\n"
    "  -date string\n"
    "    \t対象日 YYYYMMDD\n"
    "  -json\n"
    "    \t生の JSON を出力\n"
    "  -num int\n"
    "    \t経路候補の数 (default 3)\n"
    "  -time string\n"
    "    \tHH:MM または HH:MM:SS\n"
    "  -type string\n"
    "    \tdeparture|arrival|first|last（出発/到着/始発/終電） (default \"departure\")\n";

// A notice, not an error: it is expected on stderr while the journeys still go to stdout and the
// status stays 0. The Plan tests want it when there are no journeys or when the legs are all of
// kind "walk", and want it left out with --json.
const std::string kWalkOnly =
    "※ 公共交通機関の経路が見つからず、徒歩のみの結果です。指定した地点の周辺に運行データが無い場合に起きます。\n";

// One run and what it must leave behind. Empty values are assertions too: an empty out or err
// means nothing was printed there, and empty targets means no request was made. The tables fill
// the fields by position, so a new field belongs at the end or every row has to change.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string out, err;
  int status;
  std::vector<std::string> targets;  // requests the run makes, in order
};

// Runs the program once against svc and compares its output, status and requests. options is a
// copy, so the base URL set here does not leak into the caller's; it also replaces one the caller
// has set, which is why tests of other base URLs call RunKivuro themselves.
void check(FakeService& svc, const Case& c, kt::RunOptions options = {}) {
  // The service's list of requests grows over all runs that share it. Remembering its length lets
  // this run be judged by its own requests: with 2 recorded earlier, comparison starts at index 2.
  const std::size_t before = svc.requests().size();
  options.env["KIVURO_API_BASE_URL"] = svc.baseURL();
  const kt::Run run = kt::RunKivuro(c.args, options);
  EXPECT_TRUE(kt::Matches(run, c.out, c.err, c.status)) << c.name;
  std::vector<std::string> targets;
  const auto reqs = svc.requests();
  for (std::size_t i = before; i < reqs.size(); ++i) targets.push_back(reqs[i].target);
  // Order counts as well as content, so a lookup sent after the request that depends on it, or
  // sent twice, fails here.
  EXPECT_EQ(targets, c.targets) << c.name;
}

// The cases run in order against one service and share its replies. check uses EXPECT macros, so a
// case that fails does not keep the later ones from running.
void checkAll(FakeService& svc, const std::vector<Case>& cases) {
  for (const Case& c : cases) check(svc, c);
}

// ---------------------------------------------------------------- driver

TEST(Driver, WordsThatMakeNoRequest) {
  // No reply is registered, because each case here has to end before a request is made; the empty
  // target lists check that.
  FakeService svc;
  const std::string err1 = "エラー: 不明なコマンド: ";
  // The first word alone decides. Words after help or version are ignored, while a flag in first
  // place is taken as a command name and rejected. Names are case-sensitive, so SUGGEST is
  // unknown. An empty word is echoed too, which leaves nothing after the colon. An unknown command
  // ends with status 1 and one line, without the usage text.
  checkAll(svc, {
                    {"no arguments", {}, kUsage, "", 0, {}},
                    {"help", {"help"}, kUsage, "", 0, {}},
                    {"-h", {"-h"}, kUsage, "", 0, {}},
                    {"--help", {"--help", "x"}, kUsage, "", 0, {}},
                    {"help suggest", {"help", "suggest"}, kUsage, "", 0, {}},
                    {"version", {"version"}, "kivuro " KIVURO_VERSION "\n", "", 0, {}},
                    {"-v", {"-v"}, "kivuro " KIVURO_VERSION "\n", "", 0, {}},
                    {"--version extra", {"--version", "extra"}, "kivuro " KIVURO_VERSION "\n", "", 0, {}},
                    {"capitals", {"SUGGEST", "渋谷"}, "", err1 + "SUGGEST\n", 1, {}},
                    {"flag before the word", {"--json", "suggest", "渋谷"}, "", err1 + "--json\n", 1, {}},
                    {"empty word", {""}, "", err1 + "\n", 1, {}},
                    {"unknown word", {"plans"}, "", err1 + "plans\n", 1, {}},
                });
}

// kUsage names the default host in its first line, and it must do so even when the environment
// points the program elsewhere. The run is started directly because check would overwrite the
// variable under test.
TEST(Driver, UsageNamesTheDefaultHostWhateverTheEnvironmentSays) {
  kt::RunOptions o;
  o.env["KIVURO_API_BASE_URL"] = "https://elsewhere.example";
  EXPECT_TRUE(kt::Matches(kt::RunKivuro({}, o), kUsage, "", 0));
}

TEST(Driver, ServiceAndNetworkErrors) {
  FakeService svc;
  // The spaces and the newline around the body must be gone from the message, which joins the
  // status code, its standard reason phrase and the trimmed body. Expected: 500 Internal Server
  // Error, then boom.
  svc.on("/api/v1/locations/suggest", kt::JSON("  boom\n", 500));
  check(svc, {"service error", {"suggest", "渋谷"}, "", "エラー: kivuro api 500 Internal Server Error: boom\n", 1,
              {"/api/v1/locations/suggest?limit=10&q=%E6%B8%8B%E8%B0%B7"}});

  kt::RunOptions o;
  // A base URL of nothing but slashes has no scheme. The message is expected to show a path with a
  // single leading slash, so the slashes of the base are dropped before the path is joined on. The
  // fake service plays no part in this run.
  o.env["KIVURO_API_BASE_URL"] = "///";
  EXPECT_TRUE(kt::Matches(kt::RunKivuro({"suggest", "x"}, o), "",
                          "エラー: Get \"/api/v1/locations/suggest?limit=10&q=x\": unsupported protocol scheme \"\"\n",
                          1));
}

// ---------------------------------------------------------------- flags

TEST(Flags, ErrorsAndHelp) {
  FakeService svc;
  // Registered although no case in this table reaches it: if one did by mistake, it would get a
  // good answer and then fail on its output and its targets.
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": []})"));
  // A wrong number of places is a different failure from a bad flag: one line with status 1, where
  // a flag that cannot be parsed gives its message, the summary and status 2.
  const std::string usageErr = "エラー: 使い方: kivuro suggest <駅名>\n";
  // A flag at the very end takes its value from the places before it: "渋谷 --limit" reads 渋谷 as the
  // limit, and "a b --type" uses up a, which leaves one place and a usage error. A boolean takes a
  // value only after "=", so in "--json true 渋谷" the word true counts as a second query.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. Rejected values are
  // shown quoted and escaped, a tab as \t. The last case fails although the same words without
  // --json succeed in the next test.
  checkAll(svc, {
                    {"suggest -h", {"suggest", "-h"}, "", kSuggestSummary, 0, {}},
                    {"help flag after the query", {"suggest", "渋谷", "--help"}, "", kSuggestSummary, 0, {}},
                    {"departures -h", {"departures", "-h"}, "", kDeparturesSummary, 0, {}},
                    {"plan -h", {"plan", "-help=1"}, "", kPlanSummary, 0, {}},
                    {"undefined flag", {"suggest", "--verbose", "渋谷"}, "",
                     "flag provided but not defined: -verbose\n" + kSuggestSummary, 2, {}},
                    {"undefined flag with a value", {"departures", "-x=1", "渋谷"}, "",
                     "flag provided but not defined: -x\n" + kDeparturesSummary, 2, {}},
                    {"three dashes", {"suggest", "---json", "渋谷"}, "", "bad flag syntax: ---json\n" + kSuggestSummary,
                     2, {}},
                    {"= after the dashes", {"suggest", "--=x", "渋谷"}, "", "bad flag syntax: --=x\n" + kSuggestSummary,
                     2, {}},
                    {"limit swallows the query", {"suggest", "渋谷", "--limit"}, "",
                     "invalid value \"渋谷\" for flag -limit: parse error\n" + kSuggestSummary, 2, {}},
                    {"limit alone", {"suggest", "--limit"}, "", "flag needs an argument: -limit\n" + kSuggestSummary, 2,
                     {}},
                    {"plan type alone", {"plan", "--type"}, "", "flag needs an argument: -type\n" + kPlanSummary,
                     2, {}},
                    {"type takes the place after it", {"plan", "a", "b", "--type"}, "",
                     "エラー: 使い方: kivuro plan <出発> <到着>\n", 1, {}},
                    {"exponent", {"suggest", "--limit", "1e3", "渋谷"}, "",
                     "invalid value \"1e3\" for flag -limit: parse error\n" + kSuggestSummary, 2, {}},
                    {"out of range", {"suggest", "--limit=9223372036854775808", "渋谷"}, "",
                     "invalid value \"9223372036854775808\" for flag -limit: value out of range\n" + kSuggestSummary,
                     2, {}},
                    {"quoted value", {"suggest", "--limit", "\"1\"\t", "x"}, "",
                     "invalid value \"\\\"1\\\"\\t\" for flag -limit: parse error\n" + kSuggestSummary, 2, {}},
                    {"bad boolean", {"suggest", "--json=yes", "渋谷"}, "",
                     "invalid boolean value \"yes\" for -json: parse error\n" + kSuggestSummary, 2, {}},
                    {"no query", {"suggest"}, "", usageErr, 1, {}},
                    {"two queries", {"suggest", "渋谷", "新宿"}, "", usageErr, 1, {}},
                    {"json does not take true", {"suggest", "--json", "true", "渋谷"}, "", usageErr, 1, {}},
                    {"negative limit takes the query", {"suggest", "--limit", "-5", "渋谷", "--json"}, "", usageErr, 1,
                     {}},
                });
}

TEST(Flags, ValuesReachTheRequest) {
  FakeService svc;
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": []})"));
  // Parameters are expected in alphabetical order whatever the order of the arguments, so limit
  // comes before q in these targets.
  const std::string q = "/api/v1/locations/suggest?";
  // The name's UTF-8 bytes, percent-encoded one by one: 渋 is E6 B8 8B and 谷 is E8 B0 B7.
  const std::string shibuya = "q=%E6%B8%8B%E8%B0%B7";
  // Limits are read with their base prefix: 0x10 is 16, and 0_10 is octal, thus 8. Zero and
  // negative limits are left out of the request instead of being sent, while no flag at all sends
  // the default 10. After "--" a word with a dash is a query, and so is a dash alone. An empty
  // query is still sent, as "q=". A space is encoded as "+", not %20.
  checkAll(svc, {
                    {"limit after the query", {"suggest", "渋谷", "--limit", "5"}, "", "", 0, {q + "limit=5&" + shibuya}},
                    {"hex limit", {"suggest", "--limit", "0x10", "渋谷"}, "", "", 0, {q + "limit=16&" + shibuya}},
                    {"octal and underscores", {"suggest", "-limit=0_10", "渋谷"}, "", "", 0, {q + "limit=8&" + shibuya}},
                    {"last value wins", {"suggest", "--limit=1", "渋谷", "-limit", "2"}, "", "", 0,
                     {q + "limit=2&" + shibuya}},
                    {"negative limit after", {"suggest", "渋谷", "--limit", "-5"}, "", "", 0, {q + shibuya}},
                    {"negative limit before", {"suggest", "--limit", "-5", "渋谷"}, "", "", 0, {q + shibuya}},
                    {"zero limit", {"suggest", "--limit", "0", "渋谷"}, "", "", 0, {q + shibuya}},
                    {"-- then a dash word", {"suggest", "--", "-foo"}, "", "", 0, {q + "limit=10&q=-foo"}},
                    {"-- then a name", {"suggest", "--", "渋谷"}, "", "", 0, {q + "limit=10&" + shibuya}},
                    {"dash alone is the query", {"suggest", "-"}, "", "", 0, {q + "limit=10&q=-"}},
                    {"empty query", {"suggest", "", "--limit", "3"}, "", "", 0, {q + "limit=3&q="}},
                    {"json=false prints text", {"suggest", "渋谷", "--json=false"}, "", "", 0,
                     {q + "limit=10&" + shibuya}},
                    {"name with a space", {"suggest", "新宿 駅"}, "", "", 0,
                     {q + "limit=10&q=%E6%96%B0%E5%AE%BF+%E9%A7%85"}},
                });
}

// ---------------------------------------------------------------- suggest

TEST(Suggest, TextLines) {
  FakeService svc;
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": [
      {"id": "s1", "name": "渋谷", "nameKana": "しぶや", "feedId": "f1", "feedName": "odpt.Operator:JR-East 分割2", "kind": "station"},
      {"id": "s2", "name": "渋谷駅前", "feedId": "f2", "feedName": "odpt.Operator:TokyuBus", "kind": "bus_stop"},
      {"id": "s3", "name": "渋谷", "nameKana": "シブヤ", "feedId": "f3", "feedName": "都営バス"},
      {"id": "s4", "name": "", "feedName": "odpt.Operator:Keio \u3000高尾線"}]})"));
  // Columns are kept when they are empty: a station without a reading shows two tabs in a row, and
  // one without a name still gets its line, beginning with a tab.
  check(svc, {"lines", {"suggest", "渋谷"},
              "渋谷\tしぶや\tJR東日本\n"
              "渋谷駅前\t\t東急バス\n"
              "渋谷\tシブヤ\t都営バス\n"
              "\t\t京王 高尾線\n",
              "", 0, {"/api/v1/locations/suggest?limit=10&q=%E6%B8%8B%E8%B0%B7"}});
}

TEST(Suggest, JSONOutput) {
  const struct {
    std::string name, body, out;
  } cases[] = {
      {"no list", R"({})", "{\n  \"stations\": null\n}\n"},
      {"null list", R"({"stations": null, "other": 1})", "{\n  \"stations\": null\n}\n"},
      {"empty list", R"({"stations": []})", "{\n  \"stations\": []\n}\n"},
      {"fields", R"({"stations": [{"id": "a&b", "name": "渋谷<東>", "feedId": "", "feedName": "f", "lat": 35.658, "lon": 139.70, "extra": true}]})",
       "{\n  \"stations\": [\n    {\n      \"id\": \"a\\u0026b\",\n      \"name\": \"渋谷\\u003c東\\u003e\",\n"
       "      \"feedId\": \"\",\n      \"feedName\": \"f\",\n      \"lat\": 35.658,\n      \"lon\": 139.7\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    // A new service for each body, since they are all served under the same path.
    FakeService svc;
    svc.on("/api/v1/locations/suggest", kt::JSON(c.body));
    check(svc, {c.name, {"suggest", "--json", "x"}, c.out, "", 0, {"/api/v1/locations/suggest?limit=10&q=x"}});
  }
  // The text form of an empty list is no output at all, with status 0; finding no station is not
  // an error for suggest.
  FakeService svc;
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": []})"));
  check(svc, {"empty list as text", {"suggest", "x"}, "", "", 0, {"/api/v1/locations/suggest?limit=10&q=x"}});
}

TEST(Output, WriteFailures) {
  FakeService svc;
  // One station is needed so that the text form has a line to write; with an empty list there
  // would be no write to fail.
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": [{"id": "s1", "name": "渋谷"}]})"));
  const std::string target = "/api/v1/locations/suggest?limit=10&q=x";
  kt::RunOptions full;
  // Writes to the full device fail with "No space left on device". The two forms differ on purpose
  // in what is expected: with --json the failure is reported and the status is 1, while the text
  // form stays silent with status 0. The request is made in both, as the failure comes after the
  // answer.
  full.stdoutMode = kt::RunOptions::Stdout::DevFull;
  check(svc, {"text to a full disk", {"suggest", "x"}, "", "", 0, {target}}, full);
  check(svc, {"JSON to a full disk", {"suggest", "x", "--json"}, "",
              "エラー: write /dev/stdout: No space left on device\n", 1, {target}},
        full);
  kt::RunOptions closed;
  // The same pair with no descriptor 1 at all, where the system's text is "Bad file descriptor".
  // The message names the stream as /dev/stdout in both tests.
  closed.stdoutMode = kt::RunOptions::Stdout::Closed;
  check(svc, {"text to a closed stdout", {"suggest", "x"}, "", "", 0, {target}}, closed);
  check(svc, {"JSON to a closed stdout", {"suggest", "x", "--json"}, "",
              "エラー: write /dev/stdout: Bad file descriptor\n", 1, {target}},
        closed);
}

// ---------------------------------------------------------------- departures

const std::string kLookup = "/api/v1/locations/suggest?limit=1&q=";

// Answers the lookup that turns a name into a station id. The query is matched whole, so 渋谷 is
// found only when limit=1 is sent with it; other queries get an empty list, which the command must
// report as a station not found.
void stationLookup(FakeService& svc) {
  svc.on("/api/v1/locations/suggest", [](const kt::Recorded& r) {
    if (r.query == "limit=1&q=%E6%B8%8B%E8%B0%B7") {
      // Two stations although one was asked for: the tests expect the id of the first in the next
      // request, so taking the other one would show up as a wrong target.
      return kt::JSON(R"({"stations": [{"id": "jr:shibuya", "name": "渋谷", "kind": "station"}, {"id": "other"}]})");
    }
    return kt::JSON(R"({"stations": []})");
  });
}

// Covers how a board is laid out and which requests lead to it. A name costs two requests, lookup
// and board, while an id with a colon goes straight to the board.
TEST(Departures, Board) {
  FakeService svc;
  stationLookup(svc);
  // Times are seconds from the start of the service day and may leave it. 30600 is 08:30; 30690 is
  // 08:31:30 and loses its seconds; 87000 is 600 past a full day of 86400, so 00:10(+1d); -60 is
  // 23:59(-1d). 86400 itself already belongs to the next day.
  svc.on("/api/v1/stations/jr:shibuya/departures", kt::JSON(R"({"stationId": "jr:shibuya", "date": "20261216",
      "timezone": "Asia/Tokyo", "departures": [
      {"routeName": "本線", "mode": "rail", "headsign": "西駅行", "departureSecs": 30600},
      {"routeName": "駅前循環", "mode": "bus", "headsign": "", "departureSecs": 30690},
      {"routeName": "夜行1", "mode": "trolleybus", "headsign": "東駅", "departureSecs": 87000},
      {"routeName": "", "mode": "", "departureSecs": -60},
      {"routeName": "", "mode": "BUS", "headsign": "  ", "departureSecs": 0},
      {"routeName": "", "mode": "subway", "headsign": "終点", "departureSecs": 86400}]})"));
  svc.on("/api/v1/stations/geo:35.6%2C139.7/departures", kt::JSON(R"({"departures": []})"));
  // Known modes are translated, others are shown as they came; the match is case-sensitive, so BUS
  // stays BUS. The arrow appears when the headsign is not empty, and a headsign of two spaces
  // counts as such: its line ends with the arrow's own space and those two.
  const std::string board =
      "08:30\t電車\t本線 -> 西駅行\n"
      "08:31\tバス\t駅前循環\n"
      "00:10(+1d)\ttrolleybus\t夜行1 -> 東駅\n"
      "23:59(-1d)\t\t\n"
      "00:00\tBUS\t ->   \n"
      "00:00(+1d)\t地下鉄\t -> 終点\n";
  const std::string boardTarget = "/api/v1/stations/jr:shibuya/departures?limit=20";
  // The lookup sends limit=1 whatever --limit says; the flag's value goes to the board request
  // alone, and not at all when it is zero or negative. In the path the comma of an id is encoded
  // and its colon is not, while in the query the colon of 08:30 becomes %3A. A failed lookup ends
  // the run after one request.
  checkAll(svc, {
                    {"board", {"departures", "渋谷"}, board, "", 0, {kLookup + "%E6%B8%8B%E8%B0%B7", boardTarget}},
                    {"colon station makes one request", {"departures", "geo:35.6,139.7", "--limit", "0"}, "", "", 0,
                     {"/api/v1/stations/geo:35.6%2C139.7/departures"}},
                    {"not found", {"departures", "無い駅"}, "", "エラー: 駅が見つかりません: 無い駅\n", 1,
                     {kLookup + "%E7%84%A1%E3%81%84%E9%A7%85"}},
                    {"date, time and limit", {"departures", "--date", "20261216", "渋谷", "--time=08:30", "-limit", "5"},
                     board, "", 0,
                     {kLookup + "%E6%B8%8B%E8%B0%B7",
                      "/api/v1/stations/jr:shibuya/departures?date=20261216&limit=5&time=08%3A30"}},
                    {"negative limit not sent", {"departures", "渋谷", "--limit", "-1"}, board, "", 0,
                     {kLookup + "%E6%B8%8B%E8%B0%B7", "/api/v1/stations/jr:shibuya/departures"}},
                    {"no station", {"departures"}, "", "エラー: 使い方: kivuro departures <駅名>\n", 1, {}},
                    {"two stations", {"departures", "渋谷", "駅"}, "", "エラー: 使い方: kivuro departures <駅名>\n", 1,
                     {}},
                });
}

TEST(Departures, ErrorAfterLookupAndJSON) {
  FakeService svc;
  stationLookup(svc);
  // The lookup succeeds and the second request fails, so both targets are expected, but the error
  // is all that is printed. The spaces around the body are trimmed from the message.
  svc.on("/api/v1/stations/jr:shibuya/departures", kt::JSON("  down  ", 503));
  check(svc, {"service error", {"departures", "渋谷"}, "", "エラー: kivuro api 503 Service Unavailable: down\n", 1,
              {kLookup + "%E6%B8%8B%E8%B0%B7", "/api/v1/stations/jr:shibuya/departures?limit=20"}});

  FakeService ok;
  // Fields the answer lacks, date and timezone, are printed as empty strings, and so are an empty
  // routeName and mode. An empty headsign is the exception: it is left out even though the service
  // sent it.
  ok.on("/api/v1/stations/a:b/departures", kt::JSON(R"({"stationId": "a:b", "departures": [
      {"routeName": "", "mode": "", "headsign": "", "departureSecs": 5}], "unknown": [1]})"));
  const std::string out =
      "{\n  \"stationId\": \"a:b\",\n  \"date\": \"\",\n  \"timezone\": \"\",\n  \"departures\": [\n    {\n"
      "      \"routeName\": \"\",\n      \"mode\": \"\",\n      \"departureSecs\": 5\n    }\n  ]\n}\n";
  checkAll(ok, {
                   {"json before", {"departures", "--json", "a:b"}, out, "", 0,
                    {"/api/v1/stations/a:b/departures?limit=20"}},
                   {"json after", {"departures", "a:b", "--json"}, out, "", 0,
                    {"/api/v1/stations/a:b/departures?limit=20"}},
               });
}

// A board reaches the output one departure at a time; what the answer says
// later still decides what is printed, and a failure prints nothing.
TEST(Departures, LaterPartsOfTheAnswerDecide) {
  const std::string a = R"({"routeName": "a", "mode": "rail", "departureSecs": 60})";
  const std::string b = R"({"routeName": "b\u003c", "mode": "bus", "headsign": "\"x\"", "departureSecs": 120})";
  const std::string bJSON = "    {\n      \"routeName\": \"b\\u003c\",\n      \"mode\": \"bus\",\n"
                            "      \"headsign\": \"\\\"x\\\"\",\n      \"departureSecs\": 120\n    }";
  // One answer with what both output forms make of it. A body that fails has empty text and json,
  // and a non-empty err, from which the loop below derives status 1.
  struct Body {
    std::string name, body, text, json, err;
  };
  // When a key is repeated the last value wins, so the second list, or a null, discards departures
  // already read. stationId is printed first although it arrives between the two lists. In the
  // last two bodies the first departure is complete and valid, yet nothing of it may reach stdout,
  // because the answer breaks later.
  const std::vector<Body> bodies = {
      {"a second list replaces the first", R"({"departures": [)" + a + R"(], "stationId": "s", "departures": [)" + b + "]}",
       "00:02\tバス\tb< -> \"x\"\n",
       "{\n  \"stationId\": \"s\",\n  \"date\": \"\",\n  \"timezone\": \"\",\n  \"departures\": [\n" + bJSON +
           "\n  ]\n}\n",
       ""},
      {"null after the list", R"({"departures": [)" + a + "," + b + R"(], "departures": null})", "",
       "{\n  \"stationId\": \"\",\n  \"date\": \"\",\n  \"timezone\": \"\",\n  \"departures\": null\n}\n", ""},
      {"an empty list", R"({"departures": []})", "",
       "{\n  \"stationId\": \"\",\n  \"date\": \"\",\n  \"timezone\": \"\",\n  \"departures\": []\n}\n", ""},
      {"cut off after a departure", R"({"departures": [)" + a + R"(, {"routeName": "b")", "", "",
       "エラー: json: unexpected end of input\n"},
      {"a wrong type after a departure", R"({"departures": [)" + a + R"(, {"routeName": 5}]})", "", "",
       "エラー: json: cannot unmarshal number 5 into field Departure.routeName of type string\n"},
  };
  for (const Body& c : bodies) {
    FakeService svc;
    svc.on("/api/v1/stations/a:b/departures", kt::JSON(c.body));
    const int status = c.err.empty() ? 0 : 1;
    const std::vector<std::string> target{"/api/v1/stations/a:b/departures?limit=20"};
    // Each body is run in both forms because they are laid out separately, while an error must
    // read the same in both.
    check(svc, {c.name + ", text", {"departures", "a:b"}, c.text, c.err, status, target});
    check(svc, {c.name + ", JSON", {"departures", "a:b", "--json"}, c.json, c.err, status, target});
  }
}

// A text as a JSON literal in the form the service may send: only what
// JSON requires is escaped.
std::string serviceJSON(const std::string& s) {
  // Bytes from 0x80 up are copied as they are, including the lone 0xFF in the test below, so the
  // service can send text that is not valid UTF-8.
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The literal as kivuro prints it: the short escapes, \u00xx for the other
// controls, <, > and & escaped for HTML, U+2028 and U+2029 escaped, and a
// byte that is not UTF-8 read as U+FFFD.
std::string printedJSON(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 take three bytes in UTF-8, so three bytes are enough to recognise them.
    // Near the end of s, substr gives fewer, which match neither.
    const std::string rest = s.substr(i, 3);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0xFF: out += "\xEF\xBF\xBD"; break;  // the only broken byte below
      default:
        if (c < 0x20) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else if (rest == "\u2028" || rest == "\u2029") {
          out += rest == "\u2028" ? "\\u2028" : "\\u2029";
          // Skips the two bytes left of the separator; the loop's own ++i steps over the first.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A board far longer than one block of held departures and one piece of
// output is printed with --json exactly as laid out here, field by field,
// with texts that put every kind of escape at every place of a 16-byte run.
TEST(Departures, LongBoardJSONByteForByte) {
  // Each text aims at a different path through the escaping. The last one puts < at index 15, the
  // final place of a 16-byte run, and the last headsign puts > at index 16, just past such a run.
  const std::vector<std::string> routes = {
      "東京メトロ銀座線", "山手線<内回り>", "R&B \"急行\" \\ 各停", "線\u2028区間\u2029", "\xFF駅",
      "x\x01y\x1f\b\f\n\r\t", "長い路線名の長い路線名の長い路線名の長い路線名", "", "↑→↓←〜・", "abcdefghijklmno<",
  };
  const std::vector<std::string> modes = {"rail", "bus", "subway", "", "tram"};
  const std::vector<std::string> headsigns = {"", "浅草", "渋谷 & 新宿", "\u2029終点", "a\tb", "0123456789abcdef>"};
  constexpr int kCount = 150000;

  std::string body = R"({"stationId": "a:b", "date": "20261216", "timezone": "Asia/Tokyo", "departures": [)";
  std::string want =
      "{\n  \"stationId\": \"a:b\",\n  \"date\": \"20261216\",\n  \"timezone\": \"Asia/Tokyo\",\n  \"departures\": [";
  for (int i = 0; i < kCount; ++i) {
    // Each text shifted by a few bytes from one departure to the next.
    const std::string pad(static_cast<std::size_t>(i % 17), i % 2 ? 'a' : ' ');
    // The padding repeats every 17 departures and the routes every 10. These numbers have no
    // common factor, so within 170 departures each route has met each padding length from 0 to 16.
    const std::string route = pad + routes[static_cast<std::size_t>(i) % routes.size()];
    // Modes change every third departure and headsigns every seventh, so the combinations keep
    // shifting and do not repeat in step with the routes.
    const std::string& mode = modes[static_cast<std::size_t>(i / 3) % modes.size()];
    const std::string& headsign = headsigns[static_cast<std::size_t>(i / 7) % headsigns.size()];
    // Each fifth number is negative, so the minus sign is covered and the number of digits varies:
    // departure 5 gives -485, departure 7 gives 679.
    const long long secs = (i % 5 == 0 ? -1LL : 1LL) * i * 97;
    body += std::string(i ? "," : "") + "{\"routeName\": " + serviceJSON(route) + ", \"mode\": " +
            serviceJSON(mode) + ", \"headsign\": " + serviceJSON(headsign) +
            ", \"departureSecs\": " + std::to_string(secs) + "}";
    // Has to mirror the body built above, with one difference: the service always sends a
    // headsign, but an empty one must not be printed.
    want += std::string(i ? "," : "") + "\n    {\n      \"routeName\": " + printedJSON(route) +
            ",\n      \"mode\": " + printedJSON(mode) +
            (headsign.empty() ? "" : ",\n      \"headsign\": " + printedJSON(headsign)) +
            ",\n      \"departureSecs\": " + std::to_string(secs) + "\n    }";
  }
  body += "]}";
  want += "\n  ]\n}\n";
  ASSERT_GT(want.size(), std::size_t{16} << 20);  // past several 256 KiB pieces and spool blocks

  FakeService svc;
  // The handler shares the text through a pointer, so a copy of the handler does not copy the
  // whole board. body is moved from here and must not be read afterwards.
  svc.on("/api/v1/stations/a:b/departures",
         [b = std::make_shared<std::string>(std::move(body))](const kt::Recorded&) { return kt::JSON(*b); });
  // Started directly and not through check, so that a difference can be reported by its position
  // below. With a limit of 0 no limit is sent.
  kt::RunOptions o;
  o.env["KIVURO_API_BASE_URL"] = svc.baseURL();
  const kt::Run run = kt::RunKivuro({"departures", "a:b", "--json", "--limit", "0"}, o);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // An ASSERT, because std::mismatch below walks run.out for the full length of want and would run
  // past its end if the output were shorter.
  ASSERT_EQ(run.out.size(), want.size());
  // Where the first difference is, rather than 16 MB of both.
  const auto diff = std::mismatch(want.begin(), want.end(), run.out.begin());
  EXPECT_TRUE(diff.first == want.end()) << "first difference at byte " << (diff.first - want.begin()) << ": "
                                        << kt::Visible(std::string(diff.second, run.out.end()).substr(0, 200));
}

// ---------------------------------------------------------------- plan

std::string leg(std::string kind, std::string route, std::string headsign, std::string from, std::string to, long dep,
                long arr) {
  // The texts go in unescaped, so they must not contain quotes, backslashes or control characters.
  // mode is "rail" for walks too, which leaves kind alone to tell a walk from a ride. "to" has no
  // id and no platformCode, and the JSON test depends on that.
  return R"({"kind": ")" + kind + R"(", "routeName": ")" + route + R"(", "mode": "rail", "headsign": ")" + headsign +
         R"(", "from": {"id": "x", "name": ")" + from + R"(", "platformCode": "3"}, "to": {"name": ")" + to +
         R"("}, "departureSecs": )" + std::to_string(dep) + R"(, "arrivalSecs": )" + std::to_string(arr) + "}";
}

// The numbers are written as given and need not agree with each other: a duration can contradict
// the two times, which shows that the program prints the service's duration and does not work out
// its own.
std::string journey(long dep, long arr, long dur, long transfers, const std::vector<std::string>& legs) {
  std::string s = R"({"departureSecs": )" + std::to_string(dep) + R"(, "arrivalSecs": )" + std::to_string(arr) +
                  R"(, "durationSecs": )" + std::to_string(dur) + R"(, "transferCount": )" +
                  std::to_string(transfers) + R"(, "legs": [)";
  for (std::size_t i = 0; i < legs.size(); ++i) s += (i ? ", " : "") + legs[i];
  return s + "]}";
}

// The date, the time zone and the two places are fixed. The heading of each expected plan
// therefore reads 東駅 -> 西駅, whatever was typed on the command line.
std::string plan(std::string type, const std::vector<std::string>& journeys) {
  std::string s = R"({"date": "20261216", "type": ")" + type +
                  R"(", "timezone": "Asia/Tokyo", "from": {"id": "a", "name": "東駅"}, "to": {"id": "b", "name": "西駅"}, "journeys": [)";
  for (std::size_t i = 0; i < journeys.size(); ++i) s += (i ? ", " : "") + journeys[i];
  return s + "]}";
}

// err holds the walk-only notice or nothing. There is no status field, as each of these plans must
// end with status 0.
struct PlanCase {
  std::string name, body, out, err;
};

TEST(Plan, Text) {
  // Minutes are cut toward zero: 2700 seconds are 45分, 3599 are 59分, -30 are 0分 and -90 are -1分.
  // Only the exact kind "walk" prints 徒歩 and counts for the notice; "Walk" leaves the route empty
  // and brings no notice. A journey without legs does not prevent it. Spaces of any width are
  // trimmed from the ends of route and headsign, but the one inside 品川 方面 stays. An unknown type
  // is shown as it came.
  const PlanCase cases[] = {
      {"two journeys",
       plan("departure", {journey(30600, 33300, 2700, 0,
                                  {leg("ride", "本線", "西駅行", "東駅", "中央駅", 30600, 32700),
                                   leg("walk", "", "", "中央駅", "西駅", 32700, 33300)}),
                          journey(31500, 34500, 3000, 1,
                                  {leg("ride", "本線", "", "東駅", "中央駅", 31500, 33000),
                                   leg("ride", "支線", "", "中央駅", "西駅", 33600, 34500)})}),
       "東駅 -> 西駅 (出発, Asia/Tokyo)\n"
       "\n#1 08:30-09:15  45分  乗換0回\n"
       "  08:30-09:05  本線 西駅行  東駅 -> 中央駅\n"
       "  09:05-09:15  徒歩  中央駅 -> 西駅\n"
       "\n#2 08:45-09:35  50分  乗換1回\n"
       "  08:45-09:10  本線  東駅 -> 中央駅\n"
       "  09:20-09:35  支線  中央駅 -> 西駅\n",
       ""},
      {"walk only",
       plan("arrival", {journey(28800, 31200, 2400, 0, {leg("walk", "", "", "東駅", "西駅", 28800, 31200)})}),
       "東駅 -> 西駅 (到着, Asia/Tokyo)\n"
       "\n#1 08:00-08:40  40分  乗換0回\n"
       "  08:00-08:40  徒歩  東駅 -> 西駅\n",
       kWalkOnly},
      {"no journeys", plan("first", {}), "東駅 -> 西駅 (始発, Asia/Tokyo)\n", kWalkOnly},
      {"journey without legs and a walk", plan("last", {journey(0, 60, 60, 0, {}),
                                                        journey(0, 60, 60, 0, {leg("walk", "", "", "a", "b", 0, 60)})}),
       "東駅 -> 西駅 (終電, Asia/Tokyo)\n\n#1 00:00-00:01  1分  乗換0回\n\n#2 00:00-00:01  1分  乗換0回\n"
       "  00:00-00:01  徒歩  a -> b\n",
       kWalkOnly},
      {"Walk and walking ride",
       plan("departure", {journey(0, 60, 60, 0, {leg("Walk", "", "", "a", "b", 0, 30), leg("walking", "r", "", "b", "c", 30, 60)})}),
       "東駅 -> 西駅 (出発, Asia/Tokyo)\n\n#1 00:00-00:01  1分  乗換0回\n"
       "  00:00-00:00    a -> b\n"
       "  00:00-00:01  r  b -> c\n",
       ""},
      {"route text trimming",
       plan("", {journey(0, 0, 0, 0, {leg("ride", "\u3000 山手線 ", "内回り\u3000", "a", "b", 0, 0),
                                       leg("ride", "", "品川\u00a0方面", "a", "b", 0, 0),
                                       leg("ride", "銀座線 ", "", "a", "b", 0, 0)})}),
       "東駅 -> 西駅 (, Asia/Tokyo)\n\n#1 00:00-00:00  0分  乗換0回\n"
       "  00:00-00:00  山手線  内回り  a -> b\n"
       "  00:00-00:00  品川\u00a0方面  a -> b\n"
       "  00:00-00:00  銀座線  a -> b\n",
       ""},
      {"durations and day markers",
       plan("bogus", {journey(-60, 87000, -90, 2, {leg("ride", "夜行", "", "a", "b", 86340, 90000)}),
                      journey(0, 0, -30, 0, {leg("ride", "x", "", "a", "b", 0, 0)}),
                      journey(0, 0, 59, 0, {leg("ride", "x", "", "a", "b", 0, 0)}),
                      journey(0, 0, 3599, 0, {leg("ride", "x", "", "a", "b", 0, 0)})}),
       "東駅 -> 西駅 (bogus, Asia/Tokyo)\n"
       "\n#1 23:59(-1d)-00:10(+1d)  -1分  乗換2回\n  23:59-01:00(+1d)  夜行  a -> b\n"
       "\n#2 00:00-00:00  0分  乗換0回\n  00:00-00:00  x  a -> b\n"
       "\n#3 00:00-00:00  0分  乗換0回\n  00:00-00:00  x  a -> b\n"
       "\n#4 00:00-00:00  59分  乗換0回\n  00:00-00:00  x  a -> b\n",
       ""},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.on("/api/v1/plan", kt::JSON(c.body));
    // Both places contain a colon, so no lookup is made and the plan request is the single target.
    // Its colons are encoded, as they stand in the query.
    check(svc, {c.name, {"plan", "a:1", "b:2"}, c.out, c.err, 0, {"/api/v1/plan?from=a%3A1&numItineraries=3&to=b%3A2&type=departure"}});
  }
}

TEST(Plan, PairChoiceAndRequests) {
  FakeService svc;
  // Both cities offer a station on feed f1 and one on f2, in opposite orders. The expected pair is
  // jr and j2, so the order of the origin's list decides. bus1 comes first and shares f1 with j2,
  // but is passed over for being a bus stop.
  svc.on("/api/v1/locations/suggest", [](const kt::Recorded& r) {
    if (r.query == "limit=10&q=%E6%B8%8B%E8%B0%B7") {  // 渋谷
      return kt::JSON(R"({"stations": [{"id": "bus1", "kind": "bus_stop", "feedId": "f1"},
                                   {"id": "jr", "kind": "station", "feedId": "f1"},
                                   {"id": "metro", "kind": "station", "feedId": "f2"}]})");
    }
    if (r.query == "limit=10&q=%E6%9D%B1%E4%BA%AC") {  // 東京
      return kt::JSON(R"({"stations": [{"id": "m2", "kind": "station", "feedId": "f2"},
                                   {"id": "j2", "kind": "station", "feedId": "f1"}]})");
    }
    return kt::JSON(R"({"stations": []})");
  });
  // One reply for all pairs, so the printed plan says nothing about the choice; the from and to in
  // the targets are what prove it.
  svc.on("/api/v1/plan", kt::JSON(plan("departure", {journey(0, 60, 60, 0, {leg("ride", "x", "", "a", "b", 0, 60)})})));
  const std::string out = "東駅 -> 西駅 (出発, Asia/Tokyo)\n\n#1 00:00-00:01  1分  乗換0回\n  00:00-00:01  x  a -> b\n";
  // Ten candidates are requested for each place here, unlike the single one of the departures
  // lookup, since a pair has to be chosen among them.
  const std::string s = "/api/v1/locations/suggest?limit=10&q=";
  const std::string shibuya = s + "%E6%B8%8B%E8%B0%B7", tokyo = s + "%E6%9D%B1%E4%BA%AC";
  // The origin is looked up first: when it is unknown the destination is not requested, and when
  // either is unknown no plan is. With a colon id on one side there is nothing to pair, so the
  // first candidate is taken, even the bus stop bus1. An empty type and a num of zero are left out
  // of the request. --json=0 switches JSON off, and flags may stand between the two places.
  checkAll(svc, {
                    {"shared rail feed", {"plan", "渋谷", "東京"}, out, "", 0,
                     {shibuya, tokyo, "/api/v1/plan?from=jr&numItineraries=3&to=j2&type=departure"}},
                    {"flags reach the plan", {"plan", "--json=0", "渋谷", "--date", "20261216", "東京", "--time", "08:30",
                                              "--type", "arrival", "--num", "5"},
                     out, "", 0,
                     {shibuya, tokyo,
                      "/api/v1/plan?date=20261216&from=jr&numItineraries=5&time=08%3A30&to=j2&type=arrival"}},
                    {"empty type and zero num are not sent", {"plan", "渋谷", "東京", "--type=", "--num", "0"}, out, "",
                     0, {shibuya, tokyo, "/api/v1/plan?from=jr&to=j2"}},
                    {"two colon places", {"plan", "geo:35.6,139.7", "a:b"}, out, "", 0,
                     {"/api/v1/plan?from=geo%3A35.6%2C139.7&numItineraries=3&to=a%3Ab&type=departure"}},
                    {"colon origin takes the first destination", {"plan", "geo:1,2", "渋谷"}, out, "", 0,
                     {shibuya, "/api/v1/plan?from=geo%3A1%2C2&numItineraries=3&to=bus1&type=departure"}},
                    {"origin not found", {"plan", "無い", "東京"}, "", "エラー: 駅が見つかりません: 無い\n", 1,
                     {s + "%E7%84%A1%E3%81%84"}},
                    {"destination not found", {"plan", "渋谷", "無い"}, "", "エラー: 駅が見つかりません: 無い\n", 1,
                     {shibuya, s + "%E7%84%A1%E3%81%84"}},
                    {"one place", {"plan", "渋谷"}, "", "エラー: 使い方: kivuro plan <出発> <到着>\n", 1, {}},
                    {"three places", {"plan", "a", "b", "c"}, "", "エラー: 使い方: kivuro plan <出発> <到着>\n", 1, {}},
                });
}

TEST(Plan, JSONAnywhereAndNoNotice) {
  // The single leg is a walk, which in text form would bring the notice. The cases below expect an
  // empty stderr, so --json must suppress it.
  const std::string body = plan("arrival", {journey(1, 2, 1, 0, {leg("walk", "", "", "a", "b", 1, 2)})});
  FakeService svc;
  svc.on("/api/v1/plan", kt::JSON(body));
  // The leg's empty routeName and headsign are left out, but its mode is kept. A place always
  // shows id and name, so "to" has an empty id that the service never sent, while platformCode
  // appears only where it was given.
  const std::string out =
      "{\n  \"date\": \"20261216\",\n  \"type\": \"arrival\",\n  \"timezone\": \"Asia/Tokyo\",\n  \"from\": {\n"
      "    \"id\": \"a\",\n    \"name\": \"東駅\"\n  },\n  \"to\": {\n    \"id\": \"b\",\n    \"name\": \"西駅\"\n  },\n"
      "  \"journeys\": [\n    {\n      \"departureSecs\": 1,\n      \"arrivalSecs\": 2,\n      \"durationSecs\": 1,\n"
      "      \"transferCount\": 0,\n      \"legs\": [\n        {\n          \"kind\": \"walk\",\n"
      "          \"mode\": \"rail\",\n          \"from\": {\n            \"id\": \"x\",\n            \"name\": \"a\",\n"
      "            \"platformCode\": \"3\"\n          },\n          \"to\": {\n            \"id\": \"\",\n"
      "            \"name\": \"b\"\n          },\n          \"departureSecs\": 1,\n          \"arrivalSecs\": 2\n"
      "        }\n      ]\n    }\n  ]\n}\n";
  const std::string target = "/api/v1/plan?from=a%3A1&numItineraries=3&to=b%3A2&type=departure";
  checkAll(svc, {
                    {"before", {"plan", "--json", "a:1", "b:2"}, out, "", 0, {target}},
                    {"between", {"plan", "a:1", "--json", "b:2"}, out, "", 0, {target}},
                    {"after", {"plan", "a:1", "b:2", "--json"}, out, "", 0, {target}},
                });
}

}  // namespace

// ---------------------------------------------------------------- decoding

namespace deep {
// Gives levels - 1 nested arrays, because the object around the value is itself the first level;
// nest(10000) thus brings the whole answer to a depth of exactly 10000. levels must be at least 1.
std::string nest(int levels) { return std::string(levels - 1, '[') + std::string(levels - 1, ']'); }
}  // namespace deep

// Answers that are well-formed JSON but unusual: each command still prints
// them, in text and with --json.
TEST(Decoding, UnusualButValidAnswers) {
  FakeService svc;
  svc.on("/api/v1/locations/suggest", [](const kt::Recorded& r) {
    if (r.query == "limit=10&q=surrogates") {
      // Decoded from the left: a high surrogate before x, a lone low one, and a high one followed
      // by another high one each become U+FFFD. The last two escapes form a pair, U+10000, whose
      // bytes are F0 90 80 80. The number in "x" has an exponent far out of range, but the key is
      // unknown, so its value must not matter.
      return kt::JSON(R"({"stations": [{"id": "s", "name": "\ud800x\udc00\ud800\ud800\udc00", "feedName": "f"}],
                          "x": 0.4e006699999999999999999999999999})");
    }
    // Values on both sides of the switch to exponent form: 1.2345678901234568e20 is printed with
    // all its digits, 1e21 as 1e+21, and the two near 1e-7 keep an exponent of one digit.
    return kt::JSON(R"({"stations": [
        {"id": "a", "lat": 1.2345678901234568e20, "lon": 1e21},
        {"id": "b", "lat": 1.5e-7, "lon": -1848562751709000000},
        {"id": "c", "lat": 53511696444821230, "lon": 1e-7}]})");
  });
  svc.on("/api/v1/stations/s:deep/departures",
         kt::JSON(R"({"departures": [{"routeName": "\udc00線", "mode": "rail", "departureSecs": 60}], "x": )" +
                  deep::nest(10000) + "}"));
  // One level too many. Twenty-four bytes come before the first bracket, and the 10000th bracket,
  // which opens level 10001, stands at 24 + 9999 = 10023, the offset in the expected error.
  svc.on("/api/v1/stations/s:over/departures", kt::JSON(R"({"departures": [], "x": )" + deep::nest(10001) + "}"));
  // The first name starts with a proper pair, U+1F683, and the second is a lone low surrogate.
  // Type and timezone are absent, which leaves the heading's parentheses with just a comma and a
  // space.
  svc.on("/api/v1/plan", kt::JSON(R"({"from": {"id": "a", "name": "\ud83d\ude83駅"}, "to": {"id": "b", "name": "\ude83"},
                                      "journeys": [], "x": 1e999999999999})"));
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string numbers =
      "{\n  \"stations\": [\n"
      "    {\n      \"id\": \"a\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n      \"feedName\": \"\",\n"
      "      \"lat\": 123456789012345680000,\n      \"lon\": 1e+21\n    },\n"
      "    {\n      \"id\": \"b\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n      \"feedName\": \"\",\n"
      "      \"lat\": 1.5e-7,\n      \"lon\": -1848562751709000000\n    },\n"
      "    {\n      \"id\": \"c\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n      \"feedName\": \"\",\n"
      "      \"lat\": 53511696444821230,\n      \"lon\": 1e-7\n    }\n  ]\n}\n";
  // The limit on depth holds for ignored values too: 10000 levels under an unknown key still print
  // the board, and 10001 fail the command with status 1. The plan has no journeys, so its heading
  // is followed by the walk-only notice on stderr.
  checkAll(svc, {
      {"lone surrogates", {"suggest", "surrogates"}, fffd + "x" + fffd + fffd + "\xF0\x90\x80\x80\t\tf\n", "", 0,
       {"/api/v1/locations/suggest?limit=10&q=surrogates"}},
      {"lone surrogates as JSON", {"suggest", "--json", "surrogates"},
       "{\n  \"stations\": [\n    {\n      \"id\": \"s\",\n      \"name\": \"" + fffd + "x" + fffd + fffd +
           "\xF0\x90\x80\x80\",\n      \"feedId\": \"\",\n      \"feedName\": \"f\"\n    }\n  ]\n}\n",
       "", 0, {"/api/v1/locations/suggest?limit=10&q=surrogates"}},
      {"number form", {"suggest", "n", "--json"}, numbers, "", 0, {"/api/v1/locations/suggest?limit=10&q=n"}},
      {"10000 levels in an ignored value", {"departures", "s:deep"}, "00:01\t電車\t" + fffd + "線\n", "", 0,
       {"/api/v1/stations/s:deep/departures?limit=20"}},
      {"10001 levels", {"departures", "s:over"}, "", "エラー: json: exceeded max depth at offset 10023\n", 1,
       {"/api/v1/stations/s:over/departures?limit=20"}},
      {"huge exponent in an ignored value", {"plan", "a:1", "b:2"}, "\xF0\x9F\x9A\x83駅 -> " + fffd + " (, )\n", kWalkOnly,
       0, {"/api/v1/plan?from=a%3A1&numItineraries=3&to=b%3A2&type=departure"}},
  });
}
