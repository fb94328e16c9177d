// kivuro-mcp as an MCP client runs it: a real process over stdio (and HTTP)
// against a scripted service on 127.0.0.1. Each tool call is compared with
// what kivuro prints for the same arguments against the same service: the
// text item with its standard output, the structured content with its
// --json output, a failure's text with its error line, and the requests made.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "mcp/server.hpp"
#include "mcp/value.hpp"
#include "support/fake_service.hpp"
#include "support/mcp_child.hpp"
#include "support/process.hpp"

namespace {

using kt::FakeService;
using mcp::Value;

Value parse(const std::string& text) {
  auto [v, err] = mcp::Parse(text);
  EXPECT_FALSE(err) << err.text() << " in " << text;
  return v;
}

// The answer with its list (stations, departures or journeys) cut to the
// limit the request asks for, as a service that keeps to it sends.
kt::Reply keptTo(const kt::Recorded& r, const std::string& body) {
  std::size_t at = r.query.find("limit=");
  if (at == std::string::npos) at = r.query.find("numItineraries=");
  if (at == std::string::npos) return kt::JSON(body);
  const std::size_t most = std::stoul(r.query.substr(r.query.find('=', at) + 1));
  const Value full = parse(body);
  Value kept = Value::Object();
  for (std::size_t i = 0; i < full.keys().size(); ++i) {
    Value v = full.items()[i];
    if (v.kind() == Value::Kind::Array) {
      Value a = Value::Array();
      for (std::size_t k = 0; k < std::min(most, v.items().size()); ++k) a.Push(v.items()[k]);
      v = std::move(a);
    }
    kept.Set(full.keys()[i], std::move(v));
  }
  return kt::JSON(kept.Dump());
}

// A service with two stations for 渋谷 (a bus stop first), one for 新宿,
// none for 無い駅, a failing lookup for 壊れ駅, boards and plans. It sends
// every item it has whatever the limit, unless it keeps to limits.
void script(FakeService& svc, bool keepsToLimits = false) {
  const auto json = [keepsToLimits](const kt::Recorded& r, const std::string& body) {
    return keepsToLimits ? keptTo(r, body) : kt::JSON(body);
  };
  svc.on("/api/v1/locations/suggest", [json](const kt::Recorded& r) {
    if (r.query.find("q=%E6%B8%8B%E8%B0%B7") != std::string::npos) {  // 渋谷
      return json(r, R"({"stations": [
        {"id": "bus:shibuya", "name": "渋谷駅前", "nameKana": "しぶやえきまえ", "feedId": "odpt.Operator:Tokyu",
         "feedName": "odpt.Operator:Tokyu", "kind": "stop", "lat": 35.658, "lon": 139.7016},
        {"id": "jr:shibuya", "name": "渋谷", "nameKana": "しぶや", "feedId": "jr", "feedName": "odpt.Operator:JR-East",
         "kind": "station", "lat": 35.658, "lon": 139.7016}]})");
    }
    if (r.query.find("q=%E6%96%B0%E5%AE%BF") != std::string::npos) {  // 新宿
      return kt::JSON(R"({"stations": [{"id": "jr:shinjuku", "name": "新宿", "nameKana": "しんじゅく",
        "feedId": "jr", "feedName": "odpt.Operator:JR-East", "kind": "station"}]})");
    }
    if (r.query.find("q=%E5%A3%8A%E3%82%8C") != std::string::npos) return kt::JSON("  overloaded\n", 503);
    if (r.query.find("q=null") != std::string::npos) return kt::JSON(R"({"stations": null})");
    return kt::JSON(R"({"stations": []})");
  });
  const std::string board = R"({"stationId": "jr:shibuya", "date": "20261216", "timezone": "Asia/Tokyo",
    "departures": [
      {"routeName": "山手線", "mode": "rail", "headsign": "外回り", "departureSecs": 30600},
      {"routeName": "駅前\t循環", "mode": "bus", "headsign": "", "departureSecs": 87000},
      {"routeName": "<夜行>", "mode": "trolleybus", "headsign": "\u0007", "departureSecs": -60}]})";
  for (const char* station : {"jr:shibuya", "bus:shibuya"}) {
    svc.on("/api/v1/stations/" + std::string(station) + "/departures",
           [json, board](const kt::Recorded& r) { return json(r, board); });
  }
  svc.on("/api/v1/stations/geo:35.6%2C139.7/departures", kt::JSON(R"({"departures": null})"));
  svc.on("/api/v1/stations/jr:shinjuku/departures", kt::JSON("gone", 404));
  svc.on("/api/v1/plan", [json](const kt::Recorded& r) {
    if (r.query.find("to=geo") != std::string::npos) {
      return kt::JSON(R"({"date": "20261216", "type": "departure", "timezone": "Asia/Tokyo",
        "from": {"id": "jr:shibuya", "name": "渋谷"}, "to": {"id": "geo:35.7,139.7", "name": "目的地"},
        "journeys": [{"departureSecs": 30600, "arrivalSecs": 31800, "durationSecs": 1200, "transferCount": 0,
          "legs": [{"kind": "walk", "from": {"id": "jr:shibuya", "name": "渋谷"},
                    "to": {"id": "geo:35.7,139.7", "name": "目的地"}, "departureSecs": 30600, "arrivalSecs": 31800}]}]})");
    }
    if (r.query.find("type=last") != std::string::npos) return kt::JSON(R"({"journeys": null})");
    return json(r, R"({"date": "20261216", "type": "arrival", "timezone": "Asia/Tokyo",
      "from": {"id": "jr:shibuya", "name": "渋谷"}, "to": {"id": "jr:shinjuku", "name": "新宿", "platformCode": "3"},
      "journeys": [{"departureSecs": 30600, "arrivalSecs": 31020, "durationSecs": 420, "transferCount": 0,
        "legs": [{"kind": "transit", "routeName": "山手線", "mode": "rail", "headsign": "外回り ",
                  "from": {"id": "jr:shibuya", "name": "渋谷", "platformCode": "2"},
                  "to": {"id": "jr:shinjuku", "name": "新宿"}, "departureSecs": 30600, "arrivalSecs": 31020}]},
        {"departureSecs": -90, "arrivalSecs": 86400, "durationSecs": -90, "transferCount": 2, "legs": []}]})");
  });
}

std::vector<std::string> targetsSince(const FakeService& svc, std::size_t from) {
  std::vector<std::string> t;
  const auto reqs = svc.requests();
  for (std::size_t i = from; i < reqs.size(); ++i) t.push_back(reqs[i].target);
  return t;
}

std::string callLine(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

class Mcp : public ::testing::Test {
 protected:
  void SetUp() override {
    script(svc);
    child = std::make_unique<kt::McpChild>(std::vector<std::string>{kt::McpBinary()}, svc.baseURL());
    child->Send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
    const auto init = child->ReadLine();
    ASSERT_TRUE(init);
    ASSERT_EQ(parse(*init).Find("result")->Find("protocolVersion")->text(), "2025-11-25");
    child->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // The result of one call, made alone.
  Value call(const std::string& tool, const std::string& args) {
    child->Send(callLine(++id, tool, args));
    const auto line = child->ReadLine();
    EXPECT_TRUE(line) << tool << " " << args;
    if (!line) return Value();
    const Value answer = parse(*line);
    EXPECT_EQ(answer.Find("id")->Dump(), std::to_string(id));
    const Value* result = answer.Find("result");
    EXPECT_TRUE(result) << *line;
    return result ? *result : Value();
  }

  FakeService svc;
  std::unique_ptr<kt::McpChild> child;
  int id = 0;
};

struct Case {
  std::string name;
  std::string tool, args;        // the call
  std::vector<std::string> cmd;  // the same with kivuro
  std::string resolved;          // the structured content's "resolved", as JSON; empty when absent
};

// kivuro prints what a service that keeps to the limit sends; the tools
// keep to it themselves, whatever the service sends.
TEST_F(Mcp, ToolsPrintWhatTheCommandsPrint) {
  FakeService kept;
  script(kept, true);
  const Case cases[] = {
      {"suggest", "suggest_stations", R"({"query":"渋谷"})", {"suggest", "渋谷"}, ""},
      {"suggest with a limit", "suggest_stations", R"({"query":"渋谷","limit":1})", {"suggest", "渋谷", "--limit", "1"}, ""},
      {"suggest, none", "suggest_stations", R"({"query":"無い駅"})", {"suggest", "無い駅"}, ""},
      {"suggest, a null list", "suggest_stations", R"({"query":"null"})", {"suggest", "null"}, ""},
      {"suggest, the service fails", "suggest_stations", R"({"query":"壊れ駅"})", {"suggest", "壊れ駅"}, ""},
      {"board", "departure_board", R"({"station":"渋谷"})", {"departures", "渋谷"},
       R"({"station":{"id":"bus:shibuya","name":"渋谷駅前","nameKana":"しぶやえきまえ","feedId":"odpt.Operator:Tokyu",)"
       R"("feedName":"odpt.Operator:Tokyu","kind":"stop","lat":35.658,"lon":139.7016}})"},
      {"board with date, time and limit", "departure_board",
       R"({"station":"渋谷","date":"20261216","time":"08:30","limit":2})",
       {"departures", "渋谷", "--date", "20261216", "--time", "08:30", "--limit", "2"},
       R"({"station":{"id":"bus:shibuya","name":"渋谷駅前","nameKana":"しぶやえきまえ","feedId":"odpt.Operator:Tokyu",)"
       R"("feedName":"odpt.Operator:Tokyu","kind":"stop","lat":35.658,"lon":139.7016}})"},
      {"board, date and time given as numbers", "departure_board",
       R"({"station":"geo:35.6,139.7","date":20261216,"time":830,"limit":1000})",
       {"departures", "geo:35.6,139.7", "--date", "20261216", "--time", "830", "--limit", "1000"}, ""},
      {"board at coordinates", "departure_board", R"({"station":"geo:35.6,139.7","limit":1})",
       {"departures", "geo:35.6,139.7", "--limit", "1"}, ""},
      {"board, not found", "departure_board", R"({"station":"無い駅"})", {"departures", "無い駅"}, ""},
      {"board, the service fails", "departure_board", R"({"station":"新宿"})", {"departures", "新宿"}, ""},
      {"plan", "plan_journey", R"({"from":"渋谷","to":"新宿","time":"09:00","type":"arrival"})",
       {"plan", "渋谷", "新宿", "--time", "09:00", "--type", "arrival"},
       R"({"from":{"id":"jr:shibuya","name":"渋谷","nameKana":"しぶや","feedId":"jr","feedName":"odpt.Operator:JR-East",)"
       R"("kind":"station","lat":35.658,"lon":139.7016},"to":{"id":"jr:shinjuku","name":"新宿","nameKana":"しんじゅく",)"
       R"("feedId":"jr","feedName":"odpt.Operator:JR-East","kind":"station"}})"},
      {"plan, every argument", "plan_journey",
       R"({"from":"渋谷","to":"新宿","date":"20261216","time":"08:30:15","type":"first","num":5})",
       {"plan", "渋谷", "新宿", "--date", "20261216", "--time", "08:30:15", "--type", "first", "--num", "5"},
       R"({"from":{"id":"jr:shibuya","name":"渋谷","nameKana":"しぶや","feedId":"jr","feedName":"odpt.Operator:JR-East",)"
       R"("kind":"station","lat":35.658,"lon":139.7016},"to":{"id":"jr:shinjuku","name":"新宿","nameKana":"しんじゅく",)"
       R"("feedId":"jr","feedName":"odpt.Operator:JR-East","kind":"station"}})"},
      {"plan, walk only, to coordinates", "plan_journey", R"({"from":"渋谷","to":"geo:35.7,139.7"})",
       {"plan", "渋谷", "geo:35.7,139.7"},
       // No rail station on the other side: the first candidate.
       R"({"from":{"id":"bus:shibuya","name":"渋谷駅前","nameKana":"しぶやえきまえ","feedId":"odpt.Operator:Tokyu",)"
       R"("feedName":"odpt.Operator:Tokyu","kind":"stop","lat":35.658,"lon":139.7016}})"},
      {"plan, one journey of two", "plan_journey", R"({"from":"a:1","to":"b:2","num":1})",
       {"plan", "a:1", "b:2", "--num", "1"}, ""},
      {"plan, the most journeys, date as a number", "plan_journey",
       R"({"from":"a:1","to":"b:2","date":20261216,"num":20})",
       {"plan", "a:1", "b:2", "--date", "20261216", "--num", "20"}, ""},
      {"plan, no journeys: walk only too", "plan_journey", R"({"from":"a:1","to":"b:2","type":"last"})",
       {"plan", "a:1", "b:2", "--type", "last"}, ""},
      {"plan, not found", "plan_journey", R"({"from":"渋谷","to":"無い駅"})", {"plan", "渋谷", "無い駅"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kt::RunOptions o;
    o.env["KIVURO_API_BASE_URL"] = kept.baseURL();
    std::size_t before = kept.requests().size();
    const kt::Run text = kt::RunKivuro(c.cmd, o);
    const auto cmdTargets = targetsSince(kept, before);
    std::vector<std::string> jsonArgs = c.cmd;
    jsonArgs.push_back("--json");
    const kt::Run json = kt::RunKivuro(jsonArgs, o);

    before = svc.requests().size();
    const Value r = call(c.tool, c.args);
    EXPECT_EQ(targetsSince(svc, before), cmdTargets);
    const std::vector<Value>& content = r.Find("content")->items();
    ASSERT_FALSE(content.empty());
    for (const Value& item : content) EXPECT_EQ(item.Find("type")->text(), "text");

    if (text.status != 0) {
      // The error line without its "エラー: " and its newline.
      ASSERT_EQ(text.err.rfind("エラー: ", 0), 0u) << text.err;
      EXPECT_EQ(content.size(), 1u);
      EXPECT_EQ(content[0].Find("text")->text(), text.err.substr(strlen("エラー: "), text.err.size() - strlen("エラー: ") - 1));
      EXPECT_TRUE(r.Find("isError") && r.Find("isError")->boolean());
      EXPECT_EQ(r.Find("structuredContent"), nullptr);
      continue;
    }
    EXPECT_EQ(r.Find("isError"), nullptr);
    EXPECT_EQ(content[0].Find("text")->text(), text.out);
    // The walk-only notice, as kivuro prints it on standard error.
    EXPECT_EQ(content.size(), text.err.empty() ? 1u : 2u);
    if (content.size() == 2) {
      EXPECT_EQ(content[1].Find("text")->text(), text.err);
    }

    ASSERT_NE(r.Find("structuredContent"), nullptr);
    Value structured = *r.Find("structuredContent");
    Value withoutResolved = Value::Object();
    for (std::size_t i = 0; i < structured.keys().size(); ++i) {
      if (structured.keys()[i] != "resolved") withoutResolved.Set(structured.keys()[i], structured.items()[i]);
    }
    EXPECT_TRUE(withoutResolved == parse(json.out)) << withoutResolved.Dump() << "\n" << json.out;
    const Value* resolved = structured.Find("resolved");
    EXPECT_EQ(resolved ? resolved->Dump() : "", c.resolved);
  }
}

TEST_F(Mcp, ArgumentsThatDoNotFitAreToolErrors) {
  struct Bad {
    std::string tool, args, text;
  };
  const Bad cases[] = {
      {"suggest_stations", "{}", "argument query: required"},
      {"suggest_stations", R"({"query":"渋谷","limit":"3"})", "argument limit: must be an integer"},
      {"departure_board", R"({"station":["渋谷"]})", "argument station: must be a string"},
      {"plan_journey", R"({"from":"渋谷","to":"新宿","type":"fastest"})",
       "argument type: must be one of departure, arrival, first, last"},
      {"plan_journey", R"({"from":"渋谷","to":"新宿","via":"品川"})", "argument via: not an argument of plan_journey"},
      {"suggest_stations", R"({"query":"渋谷","limit":101})", "argument limit: must be between 1 and 100"},
      {"suggest_stations", R"({"query":"渋谷","limit":0})", "argument limit: must be between 1 and 100"},
      {"departure_board", R"({"station":"渋谷","limit":1001})", "argument limit: must be between 1 and 1000"},
      {"departure_board", R"({"station":"渋谷","limit":-7})", "argument limit: must be between 1 and 1000"},
      {"plan_journey", R"({"from":"渋谷","to":"新宿","num":21})", "argument num: must be between 1 and 20"},
      {"plan_journey", R"({"from":"渋谷","to":"新宿","num":0})", "argument num: must be between 1 and 20"},
      {"plan_journey", R"({"from":"渋谷","to":"新宿","num":9223372036854775807})",
       "argument num: must be between 1 and 20"},
      {"departure_board", R"({"station":"渋谷","date":-20261216})", "argument date: must be a string"},
      {"departure_board", R"({"station":"渋谷","time":8.5})", "argument time: must be a string"},
      {"plan_journey", R"({"from":1,"to":"新宿"})", "argument from: must be a string"},
  };
  const std::size_t before = svc.requests().size();
  for (const Bad& c : cases) {
    const Value r = call(c.tool, c.args);
    EXPECT_EQ(r.Dump(), R"({"content":[{"type":"text","text":")" + c.text + R"("}],"isError":true})") << c.args;
  }
  EXPECT_EQ(svc.requests().size(), before);  // nothing reached the service

  child->Send(callLine(99, "next_train", "{}"));
  EXPECT_EQ(child->ReadLine(),
            R"({"jsonrpc":"2.0","id":99,"error":{"code":-32602,"message":"unknown tool: next_train"}})");
}

// The connections that the service's requests since the first came on.
std::size_t connectionsSince(const FakeService& svc, std::size_t first) {
  const auto reqs = svc.requests();
  std::set<int> ports;
  for (std::size_t i = first; i < reqs.size(); ++i) ports.insert(reqs[i].remotePort);
  return ports.size();
}

// Calls at once, and rounds of them, for the tests of connections kept:
// more at once than libcurl keeps connections by default (four).
constexpr int kAtOnce = 8, kRounds = 6;

// An empty list of stations, held back until kAtOnce requests wait for it:
// the calls of a round are then all in flight together, however the
// machine's load spreads them. A round that does not fill goes on after a
// few seconds.
kt::Handler allTogether() {
  struct Round {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
  };
  auto r = std::make_shared<Round>();
  return [r](const kt::Recorded&) {
    std::unique_lock lock(r->mu);
    const int full = (r->arrived++ / kAtOnce + 1) * kAtOnce;
    r->cv.notify_all();
    r->cv.wait_for(lock, std::chrono::seconds(5), [&] { return r->arrived >= full; });
    return kt::JSON(R"({"stations": []})");
  };
}

// Each call has a client of its own, yet calls one after another reuse one
// connection to the service, as the requests of one kivuro command do.
TEST_F(Mcp, CallsOneAfterAnotherShareAConnection) {
  const std::size_t before = svc.requests().size();
  for (int i = 0; i < 10; ++i) {
    const Value r = call(i % 2 ? "suggest_stations" : "departure_board",
                         i % 2 ? R"({"query":"新宿"})" : R"({"station":"jr:shibuya"})");
    EXPECT_EQ(r.Find("isError"), nullptr) << r.Dump();
  }
  ASSERT_EQ(svc.requests().size() - before, 10u);
  EXPECT_LE(connectionsSince(svc, before), 2u);
}

// Calls at the same time each take a connection of their own and keep it
// for the calls after them, so rounds of calls at once open about as many
// connections as there are calls at once, not one per call.
TEST_F(Mcp, CallsAtOnceKeepTheirConnections) {
  svc.on("/api/v1/locations/suggest", allTogether());
  const std::size_t before = svc.requests().size();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kAtOnce; ++i) child->Send(callLine(++id, "suggest_stations", R"({"query":"x"})"));
    for (int i = 0; i < kAtOnce; ++i) {
      const auto line = child->ReadLine();
      ASSERT_TRUE(line);
      EXPECT_EQ(line->find("isError"), std::string::npos) << *line;
    }
  }
  ASSERT_EQ(svc.requests().size() - before, std::size_t{kAtOnce * kRounds});
  EXPECT_LE(connectionsSince(svc, before), std::size_t{kAtOnce + 4});
}

// The peak resident memory of a run of kivuro, in KiB, as the kernel
// accounts for the child.
long cliPeakKiB(const std::vector<std::string>& args, const std::string& baseURL) {
  std::vector<std::string> argv{kt::KivuroBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string env = "KIVURO_API_BASE_URL=" + baseURL;
  std::vector<char*> cargv, cenv{const_cast<char*>(env.c_str()), nullptr};
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

long peakKiBOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A long board costs the server less than it costs kivuro --json: what the
// service sends beyond the limit is read and let go, and what is kept is
// never held as a tree of values, nor written twice.
TEST(McpMemory, ALongBoardStaysWithinABoundOfTheCommand) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer keeps freed memory";
#endif
  std::string board = R"({"stationId":"x:1","date":"20261216","timezone":"Asia/Tokyo","departures":[)";
  for (int i = 0; board.size() < 20'000'000; ++i) {
    if (i) board += ',';
    board += R"({"routeName":"山手線","mode":"rail","headsign":"外回り <品川方面>","departureSecs":)" +
             std::to_string(18000 + i % 90000) + "}";
  }
  board += "]}";
  FakeService svc;
  svc.on("/api/v1/stations/x:1/departures", kt::JSON(board));
  const long cli = cliPeakKiB({"departures", "x:1", "--json"}, svc.baseURL());
  ASSERT_GT(cli, 0);

  kt::McpChild child({kt::McpBinary()}, svc.baseURL());
  child.Send(callLine(1, "departure_board", R"({"station":"x:1","limit":1000})"));
  const auto line = child.ReadLine();
  ASSERT_TRUE(line);
  const Value answer = parse(*line);
  ASSERT_EQ(answer.Find("result")->Find("isError"), nullptr) << line->substr(0, 500);
  EXPECT_EQ(answer.Find("result")->Find("structuredContent")->Find("departures")->items().size(), 1000u);
  const long server = peakKiBOf(child.Pid());
  EXPECT_LE(server, cli) << "kivuro --json: " << cli << " KiB";
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0);
}

// Whether a schema says a type as a list anywhere, which strict validators
// warn of.
bool typeLists(const Value& schema) {
  std::vector<const Value*> todo{&schema};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (const Value* t = v->Find("type"); t && t->kind() == Value::Kind::Array) return true;
    for (const Value& item : v->items()) todo.push_back(&item);
  }
  return false;
}

TEST_F(Mcp, ListsTheTools) {
  child->Send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  const auto line = child->ReadLine();
  ASSERT_TRUE(line);
  const Value tools = *parse(*line).Find("result")->Find("tools");
  std::vector<std::string> names;
  for (const Value& t : tools.items()) {
    names.push_back(t.Find("name")->text());
    EXPECT_EQ(t.Find("outputSchema")->Find("type")->text(), "object");
    EXPECT_FALSE(typeLists(*t.Find("inputSchema")) || typeLists(*t.Find("outputSchema"))) << t.Dump();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"suggest_stations", "departure_board", "plan_journey"}));
  EXPECT_EQ(tools.items()[2].Find("inputSchema")->Find("required")->Dump(), R"(["from","to"])");
  // Both sides of every count.
  EXPECT_EQ(tools.items()[1].Find("inputSchema")->Find("properties")->Find("limit")->Dump(),
            R"({"type":"integer","minimum":1,"maximum":1000,"default":20,"description":"Most departures to return."})");
  // Every hint stated, as assistants' directories ask: each tool only reads
  // from the service.
  for (const Value& t : tools.items()) {
    EXPECT_EQ(t.Find("annotations")->Dump(), R"({"title":")" + t.Find("title")->text() +
                                                  R"(","readOnlyHint":true,"destructiveHint":false,)"
                                                  R"("idempotentHint":true,"openWorldHint":true})")
        << t.Find("name")->text();
  }
}

// Base64, as a data: URI carries bytes.
std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i + k])); };
    const unsigned n = b(0) << 16 | b(1) << 8 | b(2);
    for (int shift : {18, 12, 6, 0}) out += kDigits[n >> shift & 63];
  }
  if (i < bytes.size()) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned n = a << 16 | b << 8;
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// What an assistant shows of the server: its title, and the icons that
// packaging/icons holds for light and for dark backgrounds, the same in the
// answer to initialize and to server/discover.
TEST(McpProgram, PresentsItselfWithTitleAndIcons) {
  FakeService svc;
  kt::McpChild child({kt::McpBinary()}, svc.baseURL());
  child.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
             R"("capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
  const auto legacy = child.ReadLine();
  child.Send(R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":{)"
             R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})");
  const auto modern = child.ReadLine();
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_TRUE(legacy && modern);
  const Value initialized = parse(*legacy);
  const Value* info = initialized.Find("result")->Find("serverInfo");
  ASSERT_TRUE(info) << *legacy;
  EXPECT_TRUE(*info == *parse(*modern).Find("result")->Find("_meta")->Find("io.modelcontextprotocol/serverInfo")) << *modern;

  EXPECT_EQ(info->Find("title")->text(), "kivuro: public transport in Japan");
  std::string icons;
  for (const char* theme : {"light", "dark"}) {
    std::ifstream png(std::string(KIVURO_SOURCE_DIR "/packaging/icons/kivuro-") + theme + "-64.png", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(png), {}};
    ASSERT_FALSE(bytes.empty()) << theme;
    icons += (icons.empty() ? "" : ",") + std::string(R"({"src":"data:image/png;base64,)") + base64(bytes) +
             R"(","mimeType":"image/png","sizes":["64x64"],"theme":")" + theme + "\"}";
  }
  EXPECT_EQ(info->Find("icons")->Dump(), "[" + icons + "]");
}

// A service that takes requests and never answers them, and tells when the
// client hangs up: a transfer that was ended closes its connection.
class Silent {
 public:
  Silent() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), n) || listen(fd_, 8) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n)) {
      ADD_FAILURE() << "no listening socket";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Silent() {
    for (int c : conns_) close(c);
    close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes the next connection and reads its request's head.
  std::string Take() {
    const int c = accept(fd_, nullptr, nullptr);
    conns_.push_back(c);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    return head.substr(0, head.find("\r\n"));
  }
  // Whether the last connection taken is closed by the client in time.
  bool HungUpWithin(std::chrono::milliseconds t) {
    pollfd p{conns_.back(), POLLIN, 0};
    char c;
    return poll(&p, 1, static_cast<int>(t.count())) == 1 && recv(conns_.back(), &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

// A call waiting for the service is cancelled: its transfer ends (well
// before the client's 15-second limit), no answer comes for it, and the
// server goes on.
TEST(McpCancel, CancelledCallEndsItsTransferAndGetsNoAnswer) {
  Silent svc;
  kt::McpChild child({kt::McpBinary()}, svc.baseURL());
  child.Send(callLine(1, "departure_board", R"({"station":"a:1"})"));
  EXPECT_EQ(svc.Take(), "GET /api/v1/stations/a:1/departures?limit=20 HTTP/1.1");
  child.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  EXPECT_TRUE(svc.HungUpWithin(std::chrono::seconds(5)));
  child.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(child.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  child.CloseInput();
  EXPECT_EQ(child.ReadLine(), std::nullopt);
  EXPECT_EQ(child.Wait(), 0);
}

// Over HTTP a client cancels its call by closing the request's connection:
// the call's transfer ends, and the server goes on.
TEST(McpCancel, AnHTTPClientThatLeavesCancelsItsCall) {
  Silent svc;
  kt::McpChild child({kt::McpBinary(), "--http", "127.0.0.1:0"}, svc.baseURL());
  const auto line = child.ReadErrLine();
  ASSERT_TRUE(line);
  const int port = std::stoi(line->substr(line->rfind(':') + 1));
  const std::string body = callLine(1, "departure_board", R"({"station":"a:1"})");
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(svc.Take(), "GET /api/v1/stations/a:1/departures?limit=20 HTTP/1.1");
  close(fd);
  EXPECT_TRUE(svc.HungUpWithin(std::chrono::seconds(5)));
  httplib::Client c("127.0.0.1", port);
  const auto r = c.Post("/mcp", {{"Accept", "application/json, text/event-stream"}},
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// The end of input while calls wait for a service that would not answer
// before the client's own 15-second limit: after a short grace each call is
// cancelled and answered so, a legacy and a modern one alike, and the
// process exits 0.
TEST(McpEndOfInput, TheCallsInFlightAreAnswered) {
  Silent svc;
  kt::McpChild child({kt::McpBinary()}, svc.baseURL());
  child.Send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
  child.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  child.Send(callLine(1, "departure_board", R"({"station":"a:1"})"));
  child.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"departure_board","arguments":{"station":"a:1"},)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})");
  svc.Take();
  svc.Take();
  child.CloseInput();
  std::vector<std::string> lines;
  while (auto line = child.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","id":0,"result":)", 0), 0u) << lines[0];
  const auto cancelled = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
           std::to_string(mcp::kServerBusy) +
           R"(,"message":"Server shutting down: the call was cancelled before it finished"}})";
  };
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{cancelled(1), cancelled(2)}));
}

// The end of input while a long answer is being written to a client that
// reads it only a little later: the answer comes whole.
TEST(McpEndOfInput, ALongAnswerIsWrittenWhole) {
  std::string board = R"({"stationId":"x:1","date":"20261216","timezone":"Asia/Tokyo","departures":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i) board += ',';
    board += R"({"routeName":"山手線","mode":"rail","headsign":"外回り","departureSecs":)" + std::to_string(18000 + i) + "}";
  }
  board += "]}";
  FakeService svc;
  svc.on("/api/v1/stations/x:1/departures", kt::JSON(board));
  kt::McpChild child({kt::McpBinary()}, svc.baseURL());
  child.Send(callLine(1, "departure_board", R"({"station":"x:1","limit":1000})"));
  // The answer has begun; more of it than a pipe holds waits to be written.
  ASSERT_TRUE(child.OutputWaiting());
  child.CloseInput();
  // Time for the server to see the end of input while it writes; far less
  // than the time it gives a client that reads nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> lines;
  while (auto line = child.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GT(lines[0].size(), 64u * 1024);  // more than a pipe holds
  const Value answer = parse(lines[0]);
  const Value* departures = answer.Find("result")->Find("structuredContent")->Find("departures");
  ASSERT_TRUE(departures) << lines[0].substr(0, 200);
  EXPECT_EQ(departures->items().size(), 1000u);
}

// A client that writes many requests, never reads its answers, and closes
// its end: the server reads to the end of input all the same and exits.
TEST(McpEndOfInput, AClientThatNeverReadsDoesNotKeepTheServer) {
  Silent svc;
  kt::McpChild child({kt::McpBinary()}, svc.baseURL());
  for (int i = 0; i < 512; ++i) {
    child.Send(i % 32 ? R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})"
                      : callLine(i, "departure_board", R"({"station":"a:1"})"));
  }
  child.CloseInput();
  EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 0);
}

// Messages nested to the reader's depth limit, on threads of 512 KiB of
// stack (the size the shell's limit gives every thread): nothing in the
// server walks them by recursion.
TEST(McpStack, DeepMessagesOnASmallStack) {
  kt::McpChild child({"/bin/sh", "-c", "ulimit -s 512 && exec \"$0\"", kt::McpBinary()}, "http://127.0.0.1:9");
  const std::size_t depth = 10000 - 3;  // inside the message, its params and their arguments
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // A message pays for its values with its size: a long text pays for the
  // nesting.
  const std::string pad = R"("pad":")" + std::string(256 * 1024, 'x') + R"(",)";
  child.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{)" + pad +
             R"("name":"departure_board","arguments":{"station":)" + nested + "}}}");
  EXPECT_EQ(child.ReadLine(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"argument station: must be a string"}],"isError":true}})");
  child.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)" + pad + R"("requestId":)" +
             nested.substr(1, nested.size() - 2) + "}}");
  child.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{)" + pad + R"("_meta":)" + nested + "}}");
  EXPECT_EQ(child.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(Mcp, BadLinesAreAnsweredAndTheServerGoesOn) {
  child->Send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xc3\x28\"}");
  // No id can be read from these: their answers have none.
  EXPECT_EQ(child->ReadLine(), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid UTF-8"}})");
  child->Send(std::string(4 << 20, ' ') + "{}");
  EXPECT_EQ(child->ReadLine(),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: message longer than 4194304 bytes"}})");
  child->Send(std::string(20000, '['));
  EXPECT_EQ(child->ReadLine(),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: exceeded max depth at offset 10000"}})");
  // Values beyond what a message of its size may hold.
  std::string dense = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"x":[0)";
  for (int i = 0; i < 100000; ++i) dense += ",0";
  child->Send(dense + "]}}");
  EXPECT_EQ(child->ReadLine(),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: too many values for a text of its size"}})");
  child->Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(child->ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(McpProgram, HelpVersionAndMisuse) {
  const auto run = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{kt::McpBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::RunProgram(argv);
  };
  const kt::Run help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("kivuro-mcp - ", 0), 0u) << help.out;
  const std::string& usage = help.out;
  const std::string version = "kivuro-mcp " KIVURO_VERSION "\n";
  // The flags are read as kivuro's are: one dash or two, "=value" or the
  // next argument; a usage error prints the reason, then the usage.
  const auto misuse = [&](const std::string& why) { return "kivuro-mcp: " + why + "\n" + usage; };
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{"--version"}, version, "", 0},
      {{"-version"}, version, "", 0},
      {{"-v"}, version, "", 0},
      {{"-h"}, usage, "", 0},
      {{"-help"}, usage, "", 0},
      {{"--stdio"}, "", misuse("flag provided but not defined: -stdio"), 2},
      {{"stdio"}, "", misuse("不明な引数: stdio"), 2},
      {{"--http=127.0.0.1:0", "x"}, "", misuse("不明な引数: x"), 2},
      {{"--http"}, "", misuse("flag needs an argument: -http"), 2},
      {{"--http", "127.0.0.1:0", "--allow-origin"}, "", misuse("flag needs an argument: -allow-origin"), 2},
      {{"--version=maybe"}, "", misuse("invalid boolean value \"maybe\" for -version: parse error"), 2},
      {{"--allow-origin", "http://a"}, "", misuse("--allow-origin は --http と共に指定します"), 2},
      {{"-allow-origin=http://a", "--allow-origin", "http://b"}, "", misuse("--allow-origin は --http と共に指定します"),
       2},
      {{"--access-log=false"}, "", misuse("--access-log は --http と共に指定します"), 2},
      {{"-http", "70000"}, "", misuse("ポート番号が不正です: 70000"), 2},
      {{"--http="}, "", misuse("ポート番号が不正です: "), 2},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_TRUE(kt::Matches(run(c.args), c.out, c.err, c.status)) << shown;
  }
}

// `kivuro mcp` runs the kivuro-mcp beside it with its arguments: the same
// answers in either era, the same exit status, and a plain error without it.
TEST(McpProgram, KivuroMcpIsTheServer) {
  FakeService svc;
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
      R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":{)"
      R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
  };
  const auto answers = [&](const std::vector<std::string>& argv) {
    kt::McpChild child(argv, svc.baseURL());
    std::vector<std::string> got;
    for (const std::string& line : lines) {
      child.Send(line);
      got.push_back(child.ReadLine().value_or("(none)"));
    }
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0);
    return got;
  };
  const std::vector<std::string> got = answers({kt::KivuroBinary(), "mcp"});
  EXPECT_EQ(got, answers({kt::McpBinary()}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(parse(got[0]).Find("result")->Find("protocolVersion")->text(), "2025-11-25") << got[0];
  EXPECT_EQ(parse(got[1]).Find("result")->Find("supportedVersions")->Dump(),
            R"(["2026-07-28","2025-11-25","2025-06-18","2024-11-05"])")
      << got[1];
  const Value discovered = parse(got[1]);
  const Value* info = discovered.Find("result")->Find("_meta")->Find("io.modelcontextprotocol/serverInfo");
  ASSERT_TRUE(info) << got[1];
  EXPECT_EQ(info->Find("name")->text() + " " + info->Find("version")->text(), "kivuro " KIVURO_VERSION) << got[1];

  EXPECT_TRUE(kt::Matches(kt::RunKivuro({"mcp", "--version"}), "kivuro-mcp " KIVURO_VERSION "\n", "", 0));
  const kt::Run bad = kt::RunKivuro({"mcp", "serve"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("kivuro-mcp: 不明な引数: serve\n", 0), 0u) << bad.err;

  const std::filesystem::path lone = std::filesystem::path(::testing::TempDir()) / "kivuro-alone";
  std::filesystem::create_directories(lone);
  std::filesystem::copy_file(kt::KivuroBinary(), lone / "kivuro", std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(kt::Matches(kt::RunProgram({(lone / "kivuro").string(), "mcp"}), "",
                          "エラー: kivuro-mcp が見つかりません: " + (lone / "kivuro-mcp").string() +
                              "（kivuro と同じフォルダーに置いてください）\n",
                          1));
  std::filesystem::remove_all(lone);
}

// ---------------------------------------------------------------- HTTP

class McpHTTP : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kt::McpBinary(), "--http", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    script(svc);
    child = std::make_unique<kt::McpChild>(argv, svc.baseURL());
    const auto line = child->ReadErrLine();
    ASSERT_TRUE(line);
    const std::string prefix = "待ち受けています: http://127.0.0.1:";
    ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
    port = std::stoi(line->substr(prefix.size()));
    ASSERT_EQ(*line, prefix + std::to_string(port) + "/mcp");
  }

  httplib::Result post(const std::string& body, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", port);
    headers.emplace("Accept", "application/json, text/event-stream");
    return c.Post("/mcp", headers, body, "application/json");
  }

  FakeService svc;
  std::unique_ptr<kt::McpChild> child;
  int port = 0;
};

TEST_F(McpHTTP, Answers) {
  start();
  auto r = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_FALSE(r->has_header("Mcp-Session-Id"));

  r = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->body, "");
  // A notification that is no valid one is not accepted: its error has no
  // id to carry.
  r = post(R"({"jsonrpc":"2.0","method":7})");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: method must be a string"}})");
  r = post("{");
  EXPECT_EQ(r->status, 400);

  // The same tool result as over stdio.
  r = post(callLine(5, "suggest_stations", R"({"query":"新宿","limit":1})"), {{"MCP-Protocol-Version", "2025-06-18"}});
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"新宿\tしんじゅく\tJR東日本\n"}],)"
            R"("structuredContent":{"stations":[{"id":"jr:shinjuku","name":"新宿","nameKana":"しんじゅく","feedId":"jr",)"
            R"("feedName":"odpt.Operator:JR-East","kind":"station"}]}}})");
}

// A modern request carries its revision, method and name in headers too,
// which must say what the body says; its faults are 400 and an unknown
// method 404, with the request's id. A legacy client's request is answered
// as it always was.
TEST_F(McpHTTP, ModernRequestsAndTheirHeaders) {
  start();
  const auto body = [](const std::string& method, const std::string& params, const std::string& version = "2026-07-28") {
    return R"({"jsonrpc":"2.0","id":"r","method":")" + method + R"(","params":{)" + params + (params.empty() ? "" : ",") +
           R"("_meta":{"io.modelcontextprotocol/protocolVersion":")" + version +
           R"(","io.modelcontextprotocol/clientCapabilities":{}}}})";
  };
  const std::string suggest = R"("name":"suggest_stations","arguments":{"query":"新宿","limit":1})";
  const httplib::Headers call = {
      {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "suggest_stations"}};
  struct Case {
    std::string name, body;
    httplib::Headers headers;
    int status;
    std::string want;  // the error's code, or the result's member that must be there
  };
  const Case cases[] = {
      {"discover", body("server/discover", ""), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "server/discover"}},
       200, "supportedVersions"},
      {"a call", body("tools/call", suggest), call, 200, "resultType"},
      {"the name in Base64", body("tools/call", suggest),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?c3VnZ2VzdF9zdGF0aW9ucw==?="}},
       200, "resultType"},
      {"another name", body("tools/call", suggest),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "plan_journey"}}, 400, "-32020"},
      {"no method header", body("tools/call", suggest),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Name", "suggest_stations"}}, 400, "-32020"},
      {"a revision not spoken", body("tools/list", "", "1900-01-01"),
       {{"MCP-Protocol-Version", "1900-01-01"}, {"Mcp-Method", "tools/list"}}, 400, "-32022"},
      {"no _meta", R"({"jsonrpc":"2.0","id":"r","method":"tools/list"})",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}, 400, "-32602"},
      {"ping is gone", body("ping", ""), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"}}, 404, "-32601"},
      {"an unknown method", body("prompts/list", ""), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "prompts/list"}},
       404, "-32601"},
      {"legacy", R"({"jsonrpc":"2.0","id":"r","method":"ping"})", {{"MCP-Protocol-Version", "2025-11-25"}}, 200, ""},
      {"legacy, unknown method", R"({"jsonrpc":"2.0","id":"r","method":"x/y"})", {}, 200, "-32601"},
  };
  for (const Case& c : cases) {
    const auto r = post(c.body, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    const Value a = parse(r->body);
    EXPECT_EQ(a.Find("id")->Dump(), R"("r")") << c.name << ": " << r->body;
    if (c.want.rfind("-32", 0) == 0) {
      EXPECT_EQ(a.Find("error")->Find("code")->Dump(), c.want) << c.name << ": " << r->body;
    } else if (!c.want.empty()) {
      ASSERT_NE(a.Find("result"), nullptr) << c.name << ": " << r->body;
      EXPECT_NE(a.Find("result")->Find(c.want), nullptr) << c.name << ": " << r->body;
    }
  }
}

TEST_F(McpHTTP, RefusesWhatTheTransportDoesNotAllow) {
  start({"--allow-origin", "https://app.example"});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"own origin", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, 200},
      {"another loopback port", {{"Origin", "http://localhost:3000"}}, 403},
      {"allowed origin", {{"Origin", "https://app.example"}}, 200},
      {"another origin", {{"Origin", "https://evil.example"}}, 403},
      {"localhost with the port", {{"Host", "localhost:" + std::to_string(port)}}, 200},
      {"a rebound name", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"another port", {{"Host", "127.0.0.1:1"}}, 403},
      {"known protocol version", {{"MCP-Protocol-Version", "2025-11-25"}}, 200},
      {"unknown protocol version", {{"MCP-Protocol-Version", "2023-01-01"}}, 400},
  };
  for (const Case& c : cases) {
    auto r = post(ping, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
  }

  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/mcp")->status, 405);
  EXPECT_EQ(c.Delete("/mcp")->status, 405);
  EXPECT_EQ(c.Post("/mcp", {{"Accept", "text/html"}}, ping, "application/json")->status, 406);
  EXPECT_EQ(c.Post("/mcp", {{"Accept", "application/json, text/event-stream"}}, ping, "text/plain")->status, 415);
  EXPECT_EQ(c.Post("/mcp", {{"Accept", "application/json, text/event-stream"}}, std::string((1 << 20) + 1, ' '),
                   "application/json")
                ->status,
            413);
  EXPECT_EQ(c.Post("/other", {{"Accept", "application/json, text/event-stream"}}, ping, "application/json")->status, 404);
}

TEST_F(McpHTTP, ServesClientsAtOnce) {
  auto gate = std::make_shared<kt::Gate>();
  start();
  kt::Reply held = kt::JSON(R"({"stations": []})");
  held.gate = gate;
  svc.on("/api/v1/locations/suggest", held);
  // One call waits for the service while another client is answered.
  std::thread slow([&] {
    auto r = post(callLine(1, "suggest_stations", R"({"query":"x"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  });
  gate->WaitReached();
  auto r = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  gate->Open();
  slow.join();
}

// As over stdio (Mcp.CallsAtOnceKeepTheirConnections), with each client
// making its calls one after another.
TEST_F(McpHTTP, CallsAtOnceKeepTheirConnections) {
  start();
  svc.on("/api/v1/locations/suggest", allTogether());
  const std::size_t before = svc.requests().size();
  std::vector<std::thread> clients;
  for (int c = 0; c < kAtOnce; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        const auto r = post(callLine(c * kRounds + round, "suggest_stations", R"({"query":"x"})"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body.find("isError"), std::string::npos) << r->body;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(svc.requests().size() - before, std::size_t{kAtOnce * kRounds});
  EXPECT_LE(connectionsSince(svc, before), std::size_t{kAtOnce + 4});
}

// ---------------------------------------------------------------- views

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The views of the board and the journey, as resources in both eras, over
// stdio and HTTP: listed with their size, read whole and byte for byte as
// the build made them, an unknown one refused, and named by their tools.
TEST_F(McpHTTP, ServesTheViewsInBothErasOverBothTransports) {
  start();
  const std::string views = KIVURO_VIEWS_DIR;
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}})";
  // One request as a client of the era sends it, with the headers a modern
  // one adds over HTTP.
  using Send = std::function<Value(const std::string& method, const std::string& params, bool modern)>;
  int id = 0;
  const auto body = [&](const std::string& method, const std::string& params, bool modern) {
    std::string p = params;
    if (modern) p += (p.empty() ? "" : ",") + meta;
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","params":{)" + p + "}}";
  };
  const Send overHTTP = [&](const std::string& method, const std::string& params, bool modern) {
    httplib::Headers h;
    if (modern) {
      h = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
      const Value p = parse("{" + params + "}");
      if (const Value* uri = p.Find("uri")) h.emplace("Mcp-Name", uri->text());
    }
    const auto r = post(body(method, params, modern), h);
    EXPECT_TRUE(r) << method;
    if (!r) return Value();
    EXPECT_EQ(r->status, 200) << method << ": " << r->body;
    return parse(r->body);
  };
  kt::McpChild stdio({kt::McpBinary()}, svc.baseURL());
  const Send overStdio = [&](const std::string& method, const std::string& params, bool modern) {
    stdio.Send(body(method, params, modern));
    const auto line = stdio.ReadLine();
    EXPECT_TRUE(line) << method;
    return line ? parse(*line) : Value();
  };
  struct View {
    std::string uri, name, file, tool;
  };
  const View want[] = {
      {"ui://kivuro/departure-board", "departure-board", "board.html", "departure_board"},
      {"ui://kivuro/journey", "journey", "journey.html", "plan_journey"},
  };
  for (const auto& [transport, send] : {std::pair{"stdio", overStdio}, std::pair{"http", overHTTP}}) {
    for (const bool modern : {false, true}) {
      SCOPED_TRACE(std::string(transport) + (modern ? ", modern" : ", legacy"));
      const Value list = send("resources/list", "", modern);
      const Value* resources = list.Find("result") ? list.Find("result")->Find("resources") : nullptr;
      ASSERT_TRUE(resources) << list.Dump();
      ASSERT_EQ(resources->items().size(), std::size(want));
      for (std::size_t i = 0; i < std::size(want); ++i) {
        const Value& r = resources->items()[i];
        const std::string html = readFile(views + "/" + want[i].file);
        EXPECT_EQ(r.Find("uri")->text(), want[i].uri);
        EXPECT_EQ(r.Find("name")->text(), want[i].name);
        EXPECT_EQ(r.Find("mimeType")->text(), "text/html;profile=mcp-app");
        EXPECT_EQ(r.Find("size")->AsInt(), static_cast<std::int64_t>(html.size()));

        const Value read = send("resources/read", R"("uri":")" + want[i].uri + "\"", modern);
        const Value* contents = read.Find("result") ? read.Find("result")->Find("contents") : nullptr;
        ASSERT_TRUE(contents && contents->items().size() == 1) << read.Dump().substr(0, 300);
        const Value& c = contents->items()[0];
        EXPECT_EQ(c.Find("uri")->text(), want[i].uri);
        EXPECT_EQ(c.Find("mimeType")->text(), "text/html;profile=mcp-app");
        EXPECT_EQ(c.Find("_meta")->Dump(), R"({"ui":{"prefersBorder":true}})");
        EXPECT_TRUE(c.Find("text")->text() == html) << want[i].file << " is not served as the build made it";
        EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"ja\">", 0), 0u);
        EXPECT_TRUE(html.ends_with("</html>\n"));
        const Value* scope = read.Find("result")->Find("cacheScope");
        EXPECT_EQ(scope ? scope->text() : "", modern ? "public" : "");
      }
      const Value unknown = send("resources/read", R"("uri":"ui://kivuro/other")", modern);
      EXPECT_EQ(unknown.Find("error") ? unknown.Find("error")->Find("code")->Dump() : "", "-32602") << unknown.Dump();

      const Value tools = send("tools/list", "", modern);
      for (const Value& t : tools.Find("result")->Find("tools")->items()) {
        const Value* m = t.Find("_meta");
        std::string uri;
        for (const View& v : want) {
          if (v.tool == t.Find("name")->text()) uri = v.uri;
        }
        EXPECT_EQ(m ? m->Dump() : "", uri.empty() ? "" : R"({"ui":{"resourceUri":")" + uri + "\"}}")
            << t.Find("name")->text();
      }
    }
  }
  const Value init = overStdio("initialize",
                               R"("protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"0"})",
                               false);
  EXPECT_EQ(init.Find("result")->Find("capabilities")->Dump(),
            R"({"tools":{"listChanged":false},"resources":{"listChanged":false}})");
}

TEST(McpHTTPBind, ANonLoopbackAddressIsWarnedAbout) {
  FakeService svc;
  kt::McpChild child({kt::McpBinary(), "--http", "0.0.0.0:0"}, svc.baseURL());
  const auto warning = child.ReadErrLine();
  ASSERT_TRUE(warning);
  EXPECT_EQ(*warning,
            "警告: 0.0.0.0 はループバック以外のアドレスです。kivuro-mcp には認証がなく、届く誰もがこのサーバーを使えます");
  const auto line = child.ReadErrLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("待ち受けています: http://0.0.0.0:", 0), 0u);
}

}  // namespace
