// Tab in bash and in zsh with kivuro's completions: command words and flags
// from the command table, and station names that the built kivuro asks a
// scripted service on 127.0.0.1 for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace {

using kt::FakeService;

// Runs real shells with the completion scripts and compares what Tab offers with exact text.
// bashTab and zshTab each start a shell in the environment from shellOptions, where kivuro is the
// built one and its base URL is the test's service. stationsFor picks the stations by the text
// typed, and targetsSince lists the lookups that reached the service. An empty list of targets
// therefore proves that a completion was answered without asking for stations.
const std::string kCompletions = KIVURO_SOURCE_DIR "/completions";

// The service's answer depends on the text typed: one station for しぶ, two
// for 新, one with a space for 西, and for 渋 a list with a name twice.
kt::Reply stationsFor(const kt::Recorded& r) {
  // The query is matched in its escaped form and only from its start, so 新宿 would get the same
  // answer as 新.
  const auto has = [&](const std::string& q) { return r.query.find("q=" + q) != std::string::npos; };
  if (has("%E3%81%97%E3%81%B6")) return kt::JSON(R"({"stations": [{"id": "s1", "name": "渋谷"}]})");
  if (has("%E6%96%B0")) return kt::JSON(R"({"stations": [{"id": "s1", "name": "新宿"}, {"id": "s2", "name": "新橋"}]})");
  if (has("%E8%A5%BF")) return kt::JSON(R"({"stations": [{"id": "s1", "name": "新宿 西口"}]})");
  // Any other text gets this list. The station with an empty name must not be offered, and 渋谷,
  // which two feeds share, must be offered once.
  return kt::JSON(R"({"stations": [
      {"id": "s1", "name": "渋谷", "nameKana": "しぶや", "feedName": "JR"},
      {"id": "s2", "name": "渋谷駅前", "kind": "bus_stop"},
      {"id": "s3", "name": "渋谷", "feedName": "都営バス"},
      {"id": "s4", "name": "", "feedName": "名前のない駅"},
      {"id": "s5", "name": "新宿 西口"}]})");
}

// The shells find the built kivuro by its name, as a user's would.
kt::RunOptions shellOptions(const std::string& baseURL) {
  const std::string binary = kt::KivuroBinary();
  const char* path = std::getenv("PATH");
  kt::RunOptions o;
  // The built binary's directory goes first, so a kivuro installed elsewhere is not picked up.
  // getenv gives null when PATH is unset, hence the fallback.
  o.env["PATH"] = binary.substr(0, binary.find_last_of('/')) + ":" + (path ? path : "/usr/bin:/bin");
  o.env["KIVURO_API_BASE_URL"] = baseURL;
  // A UTF-8 locale makes the shells treat the Japanese names as characters and not as loose bytes.
  o.env["LC_ALL"] = "C.UTF-8";
  return o;
}

// COMPREPLY, one entry a line, after Tab on the last of the words.
kt::Run bashTab(const std::vector<std::string>& words, const std::string& baseURL) {
  // Does what bash does at Tab. $1 is the completion script; after the shift the remaining
  // arguments become COMP_WORDS, and COMP_CWORD is the index of the last, so "kivuro departures 渋"
  // gives 2. The "bash" after the script text only fills $0. Entries are printed as they stand, so
  // backslashes added as quoting show up in the output.
  std::vector<std::string> argv = {"bash", "-c",
                                   "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _kivuro; "
                                   "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
                                   "bash", kCompletions + "/kivuro.bash"};
  argv.insert(argv.end(), words.begin(), words.end());
  return kt::RunProgram(argv, shellOptions(baseURL));
}

// The service keeps one growing log; a count taken earlier marks where the requests of one case
// begin.
std::vector<std::string> targetsSince(const FakeService& svc, std::size_t before) {
  std::vector<std::string> targets;
  const auto reqs = svc.requests();
  for (std::size_t i = before; i < reqs.size(); ++i) targets.push_back(reqs[i].target);
  return targets;
}

// The lookup for 渋 alone, which several cases expect: the escaped text and a limit of 10.
const std::string kShibu = "/api/v1/locations/suggest?limit=10&q=%E6%B8%8B";

TEST(BashCompletion, StationNamesAndTheTable) {
  FakeService svc;
  svc.on("/api/v1/locations/suggest", stationsFor);
  // bash splits words at "=", so "--date=20260401" arrives as three words, and all three must be
  // skipped when places are counted. In that case 渋谷 is the first place and 新 the second.
  const struct {
    std::string name;
    std::vector<std::string> words;
    std::string want;
    std::vector<std::string> targets;
  } cases[] = {
      {"the station of departures, each name once, quoted for the shell",
       {"kivuro", "departures", "渋"}, "渋谷\n渋谷駅前\n新宿\\ 西口\n", {kShibu}},
      {"the first place of plan", {"kivuro", "plan", "渋"}, "渋谷\n渋谷駅前\n新宿\\ 西口\n", {kShibu}},
      {"the second place of plan", {"kivuro", "plan", "渋谷", "新"}, "新宿\n新橋\n",
       {"/api/v1/locations/suggest?limit=10&q=%E6%96%B0"}},
      {"flags and their values are not places",
       {"kivuro", "plan", "--time", "08:30", "--date", "=", "20260401", "--json", "-num", "2", "渋谷", "新"},
       "新宿\n新橋\n", {"/api/v1/locations/suggest?limit=10&q=%E6%96%B0"}},
      {"no third place", {"kivuro", "plan", "渋谷", "新宿", "渋"}, "", {}},
      {"departures takes one station", {"kivuro", "departures", "渋谷", "渋"}, "", {}},
      {"nothing typed yet", {"kivuro", "departures", ""}, "", {}},
      {"the query of suggest is not completed", {"kivuro", "suggest", "渋"}, "", {}},
      {"the value of a flag is the user's own", {"kivuro", "departures", "--limit", "渋"}, "", {}},
      {"a word that reads no flags", {"kivuro", "mcp", "渋"}, "", {}},
      {"flags of the word", {"kivuro", "departures", "--"}, "--date\n--time\n--limit\n--json\n--help\n", {}},
      {"values offered for a flag", {"kivuro", "plan", "--type", "=", "f"}, "first\n", {}},
      {"command words", {"kivuro", ""}, "suggest\nplan\ndepartures\nmcp\nversion\nhelp\n", {}},
      {"aliases once a dash is typed", {"kivuro", "-"}, "-v\n--version\n-h\n--help\n", {}},
  };
  for (const auto& c : cases) {
    const std::size_t before = svc.requests().size();
    EXPECT_TRUE(kt::Matches(bashTab(c.words, svc.baseURL()), c.want, "", 0)) << c.name;
    // Checks the lookups as well as the output, since a needless request that happened to add
    // nothing would otherwise go unnoticed.
    EXPECT_EQ(targetsSince(svc, before), c.targets) << c.name;
  }
}

// Whatever goes wrong, Tab offers nothing and prints nothing.
TEST(BashCompletion, SilentWhenTheServiceFails) {
  FakeService failing;
  failing.on("/api/v1/locations/suggest", kt::JSON(R"({"error": "down"})", 503));
  FakeService slow;  // answers long after the completion stopped waiting
  kt::Reply late = kt::JSON(R"({"stations": [{"id": "s1", "name": "渋谷"}]})");
  late.delay = std::chrono::milliseconds(4000);
  slow.on("/api/v1/locations/suggest", late);
  std::string closed;
  {
    // The service lives only in this block. Its address is kept after it is gone, which gives a
    // port where nothing listens.
    FakeService gone;
    closed = gone.baseURL();
  }
  const struct {
    std::string name, baseURL;
  } cases[] = {
      {"an error status", failing.baseURL()},
      {"no answer in time", slow.baseURL()},
      {"nothing listening", closed},
      {"not a URL", "::"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(kt::Matches(bashTab({"kivuro", "departures", "渋"}, c.baseURL), "", "", 0)) << c.name;
  }
  // One request each: a failed or slow lookup is not tried again. The slow service did receive its
  // request, so the empty result there comes from giving up the wait.
  EXPECT_EQ(failing.requests().size(), 1u);
  EXPECT_EQ(slow.requests().size(), 1u);
}

// Each line typed into an interactive zsh, then one Tab: the line it leaves
// and the number of matches it offered.
kt::Run zshTab(const std::vector<std::string>& lines, const std::string& baseURL) {
  // -f keeps zsh from reading the user's startup files, which could change how completion behaves.
  std::vector<std::string> argv = {"zsh", "-f", KIVURO_SOURCE_DIR "/tests/zsh_complete.zsh", kCompletions};
  argv.insert(argv.end(), lines.begin(), lines.end());
  return kt::RunProgram(argv, shellOptions(baseURL));
}

TEST(ZshCompletion, StationNamesAndTheTable) {
  FakeService svc;
  svc.on("/api/v1/locations/suggest", stationsFor);
  const std::vector<std::string> lines = {
      "kivuro departures しぶ",      // one name: it replaces the reading
      "kivuro plan 渋谷 新",          // two names
      "kivuro departures 西",        // a name with a space
      "kivuro plan 渋谷 新宿 しぶ",  // no third place
      "kivuro suggest しぶ",
      "kivuro departures --limit し",
      "kivuro dep",
      "kivuro departures --li",
      "kivuro plan --type arr",
      "kivuro plan --n",
  };
  // A single match is put into the line with a space after it; with two, the typed text stays and
  // only the count tells. The reading しぶ is replaced by 渋谷 although the name does not begin with
  // it.
  EXPECT_TRUE(kt::Matches(zshTab(lines, svc.baseURL()),
                          "kivuro departures 渋谷 |1\n"
                          "kivuro plan 渋谷 新|2\n"
                          "kivuro departures 新宿\\ 西口 |1\n"
                          "kivuro plan 渋谷 新宿 しぶ|0\n"
                          "kivuro suggest しぶ|0\n"
                          "kivuro departures --limit し|0\n"
                          "kivuro departures |1\n"
                          "kivuro departures --limit |1\n"
                          "kivuro plan --type arrival |1\n"
                          "kivuro plan --num |1\n",
                          "", 0));
  // Only the first three lines ask the service, in the order typed. The others are past the last
  // place, belong to suggest or to a flag's value, or are answered from the command table.
  EXPECT_EQ(targetsSince(svc, 0), (std::vector<std::string>{
                                      "/api/v1/locations/suggest?limit=10&q=%E3%81%97%E3%81%B6",
                                      "/api/v1/locations/suggest?limit=10&q=%E6%96%B0",
                                      "/api/v1/locations/suggest?limit=10&q=%E8%A5%BF",
                                  }));
}

TEST(ZshCompletion, SilentWhenTheServiceFails) {
  std::string closed;
  {
    FakeService gone;
    closed = gone.baseURL();
  }
  // With the service gone, the line must stay exactly as typed, without even an added space, and
  // with no matches.
  EXPECT_TRUE(kt::Matches(zshTab({"kivuro departures しぶ"}, closed), "kivuro departures しぶ|0\n", "", 0));
}

}  // namespace
