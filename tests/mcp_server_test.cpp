// The protocol's methods without a transport: a message in, its answer out,
// with stub tools in place of the service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include <pthread.h>

#include "mcp/server.hpp"
#include "mcp/value.hpp"

namespace {

using mcp::Value;

TEST(Value, ReadsAndWritesCompactly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"-1.5e3", "-1.5e3"},
      {R"("a\n\u3042<")", R"("a\nあ\u003c")"},
      {"[1, [2, {}], []]", "[1,[2,{}],[]]"},
      {"{\"a\": 1, \"b\": {\"c\": [null]}}", R"({"a":1,"b":{"c":[null]}})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},
      // The last value of a key, in the place of its first.
      {R"({"b": 1, "a": 2, "b": 3, "c": {"b": 4, "b": 5}, "a": 6})", R"({"b":3,"a":6,"c":{"b":5}})"},
  };
  for (const Case& c : cases) {
    auto [v, err] = mcp::Parse(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.text();
    // Written back, and that text read again, is the same value.
    EXPECT_EQ(v.Dump(), c.out) << c.in;
    EXPECT_TRUE(mcp::Parse(v.Dump()).first == v) << c.in;
  }
}

TEST(Value, RefusesWhatIsNotOneJSONText) {
  for (const std::string in : {"", "  ", "{", "[1,]", "{\"a\" 1}", "1 2", "{} x", "nul", "\"\\x\""}) {
    EXPECT_TRUE(mcp::Parse(in).second) << in;
  }
  // Nested as deep as the scanner allows, and one level more; neither
  // exhausts the stack when freed.
  EXPECT_FALSE(mcp::Parse(std::string(10000, '[') + std::string(10000, ']')).second);
  EXPECT_EQ(mcp::Parse(std::string(10001, '[')).second.text(), "exceeded max depth at offset 10000");
}

// What the values of a text may take: a text that needs more is refused
// whole (its syntax checked first), a scalar held within its string needs
// nothing, and a message's budget holds a dense message of a few kilobytes.
TEST(Value, ABudgetBoundsWhatTheValuesTake) {
  std::string dense = "[0";
  for (int i = 0; i < 1000; ++i) dense += ",0";
  dense += "]";
  const std::string text(100, 'x');
  struct Case {
    std::string in;
    std::size_t budget;
    std::string err;  // empty: read
  };
  const Case cases[] = {
      {"7", 0, ""},
      {"[1,2,3]", 0, "too many values for a text of its size"},
      {"[1,2,", 0, "unexpected end of JSON input"},
      {"\"" + text + "\"", 100, "too many values for a text of its size"},
      {"\"" + text + "\"", 200, ""},
      {dense, mcp::MessageBudget(dense.size()), ""},
  };
  for (const Case& c : cases) {
    auto [v, err] = mcp::Parse(c.in, c.budget);
    EXPECT_EQ(err ? err.text() : "", c.err) << c.in.substr(0, 20) << " within " << c.budget;
    if (!err) {
      EXPECT_EQ(v.Dump(), c.in) << c.in.substr(0, 20);
    }
  }
}

TEST(Value, EqualityIsJSONs) {
  const auto v = [](const char* s) { return mcp::Parse(s).first; };
  EXPECT_TRUE(v(R"({"a":1,"b":[true]})") == v(R"({"b":[true],"a":1.0})"));
  EXPECT_FALSE(v(R"({"a":1})") == v(R"({"a":1,"b":null})"));
  EXPECT_FALSE(v("[1,2]") == v("[2,1]"));
  EXPECT_FALSE(v(R"("1")") == v("1"));
}

TEST(Value, WholeNumbers) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {{"7", 7},          {"-3", -3},           {"2.0", 2},
                        {"1e3", 1000},     {"2.5", std::nullopt}, {"1e30", std::nullopt},
                        {"\"7\"", std::nullopt}, {"9223372036854775807", INT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(mcp::Parse(c.in).first.AsInt(), c.want) << c.in;
}

// ------------------------------------------------------------ the server

constexpr std::string_view kKinds[] = {"a", "b"};
constexpr mcp::Param kEchoParams[] = {
    {.name = "text", .description = "d", .required = true},
    {.name = "n", .type = mcp::Param::Type::Integer, .description = "d", .intDefault = 5, .minimum = 1, .maximum = 9},
    {.name = "kind", .description = "d", .textDefault = "a", .choices = kKinds},
    {.name = "date", .description = "d", .digitsAsText = true},
};

// What the wait tool shows of its call.
struct Waiting {
  std::atomic<int> count = 0;  // calls started
  std::mutex mu;
  std::optional<context::Context> ctx;  // of the last call
};

// echo answers with its arguments; fail fails as the service would; wait
// runs until its call is cancelled; throw throws what its text names.
mcp::Server testServer(Waiting* waiting = nullptr, std::chrono::milliseconds callBound = mcp::kCallBound) {
  std::vector<mcp::Tool> tools;
  tools.push_back({.name = "echo",
                   .description = "says it back",
                   .params = kEchoParams,
                   .outputSchema = Value::Object().Set("type", Value::String("object")),
                   .call = [](const context::Context&, const mcp::Args& args) {
                     const mcp::ArgsOf<kEchoParams> a(args);
                     mcp::ToolResult r;
                     r.texts.push_back(a.Get<"text">() + " " + std::to_string(a.Get<"n">()) + " " + a.Get<"kind">() +
                                       (a.Given<"date">() ? " " + a.Get<"date">() : ""));
                     r.structured = a.Given<"n">() ? R"({"given":true})" : R"({"given":false})";
                     return r;
                   }});
  tools.push_back({.name = "fail", .description = "fails", .call = [](const context::Context&, const mcp::Args&) {
                     return mcp::ToolResult::Error("kivuro api 500 Internal Server Error: boom");
                   }});
  tools.push_back({.name = "wait", .description = "waits", .call = [waiting](const context::Context& ctx, const mcp::Args&) {
                     {
                       std::lock_guard lock(waiting->mu);
                       waiting->ctx = ctx;
                     }
                     ++waiting->count;
                     while (!ctx.Done()) std::this_thread::yield();
                     return mcp::ToolResult::Error(std::string(ctx.Err()));
                   }});
  static constexpr mcp::Param kThrowParams[] = {{.name = "what", .description = "d", .required = true}};
  tools.push_back({.name = "throw", .description = "throws", .params = kThrowParams,
                   .call = [](const context::Context&, const mcp::Args& args) -> mcp::ToolResult {
                     const std::string& what = mcp::ArgsOf<kThrowParams>(args).Get<"what">();
                     if (what == "memory") throw std::bad_alloc();
                     if (what == "error") throw std::runtime_error("the writer broke");
                     throw 42;
                   }});
  return mcp::Server({"kivuro", "1.2.3", "use it"}, std::move(tools), {}, callBound);
}

std::string call(const std::string& args) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":)" + args + "}}";
}
std::string toolText(const std::string& text, bool isError) {
  return R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + text + "\"}]" +
         (isError ? ",\"isError\":true" : "") + "}}";
}
std::string echoed(const std::string& text, bool given) {
  return R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")" + text +
         R"("}],"structuredContent":{"given":)" + (given ? "true" : "false") + "}}}";
}
// An error answer; an empty id: the answer has none.
std::string error(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0",)" + (id.empty() ? "" : R"("id":)" + id + ",") + R"("error":{"code":)" +
         std::to_string(code) + R"(,"message":")" + message + "\"}}";
}

using Status = mcp::Server::Status;

TEST(Server, Answers) {
  mcp::Server s = testServer();
  const std::string init =
      R"({"protocolVersion":"%","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"kivuro","version":"1.2.3"},"instructions":"use it"})";
  const auto initialized = [&](const std::string& v) {
    std::string r = init;
    r.replace(r.find('%'), 1, v);
    return R"({"jsonrpc":"2.0","id":1,"result":)" + r + "}";
  };
  const auto initialize = [](const std::string& v) {
    return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + v +
           R"(","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})";
  };
  // A message whose values need far more than its size allows: two bytes
  // a value.
  std::string dense = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":[0)";
  for (int i = 0; i < 20000; ++i) dense += ",0";
  dense += "]}}";
  struct Case {
    std::string name, in, want;
    Status status = Status::OK;
  };
  const Case cases[] = {
      {"newest", initialize("2025-11-25"), initialized("2025-11-25")},
      {"older ones", initialize("2025-06-18"), initialized("2025-06-18")},
      {"2025-03-26 is not offered", initialize("2025-03-26"), initialized("2025-11-25")},
      {"a modern version is not chosen by initialize", initialize("2026-07-28"), initialized("2025-11-25")},
      {"", initialize("2024-11-05"), initialized("2024-11-05")},
      {"unknown version gets the newest", initialize("2099-01-01"), initialized("2025-11-25")},
      {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"x/y","params":{}})", ""},
      {"a response to us", R"({"jsonrpc":"2.0","id":3,"result":{}})", ""},
      {"unknown method, before initialize too", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       error("2", -32601, "Method not found: resources/list")},
      // No id can be read from these: their answers have none.
      {"malformed", R"({"jsonrpc":"2.0",)", error("", -32700, "Parse error: unexpected end of JSON input"),
       Status::BadRequest},
      {"trailing bytes", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
       error("", -32700, "Parse error: invalid character after the value at offset 41"), Status::BadRequest},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":\"\xff\"}}",
       error("", -32700, "Parse error: invalid UTF-8"), Status::BadRequest},
      {"too deep", std::string(10001, '['), error("", -32700, "Parse error: exceeded max depth at offset 10000"),
       Status::BadRequest},
      {"too many values for its size", dense, error("", -32700, "Parse error: too many values for a text of its size"),
       Status::BadRequest},
      {"not an object", "[1]", error("", -32600, "Invalid Request: not a JSON-RPC message"), Status::BadRequest},
      {"a string", R"("ping")", error("", -32600, "Invalid Request: not a JSON-RPC message"), Status::BadRequest},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       error("", -32600, "Invalid Request: id must be a string or a number"), Status::BadRequest},
      // A faulty notification is not accepted; a faulty request gets an
      // error answer.
      {"notification, no version", R"({"method":"notifications/initialized"})",
       error("", -32600, "Invalid Request: jsonrpc must be \\\"2.0\\\""), Status::BadRequest},
      {"notification, method no string", R"({"jsonrpc":"2.0","method":7})",
       error("", -32600, "Invalid Request: method must be a string"), Status::BadRequest},
      {"notification, params no object", R"({"jsonrpc":"2.0","method":"x/y","params":1})",
       error("", -32600, "Invalid Request: params must be an object"), Status::BadRequest},
      {"neither method nor id", R"({"jsonrpc":"2.0","result":{}})", error("", -32600, "Invalid Request: no method"),
       Status::BadRequest},
      {"no version", R"({"id":4,"method":"ping"})", error("4", -32600, "Invalid Request: jsonrpc must be \\\"2.0\\\"")},
      {"method no string", R"({"jsonrpc":"2.0","id":4,"method":1})",
       error("4", -32600, "Invalid Request: method must be a string")},
      {"no method", R"({"jsonrpc":"2.0","id":4})", error("4", -32600, "Invalid Request: no method")},
      {"unknown tool", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})",
       error("7", -32602, "unknown tool: nope")},
      {"no tool name", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})",
       error("7", -32602, "tools/call needs the tool's name")},
      {"defaults", call(R"({"text":"渋谷"})"),
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"渋谷 5 a"}],"structuredContent":{"given":false}}})"},
      {"given", call(R"({"text":"x","n":2.0,"kind":"b"})"),
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"x 2 b"}],"structuredContent":{"given":true}}})"},
      {"null is left out", call(R"({"text":"x","n":null})"),
       R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"x 5 a"}],"structuredContent":{"given":false}}})"},
      {"missing", call("{}"), toolText("argument text: required", true)},
      {"no arguments at all", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo"}})",
       toolText("argument text: required", true)},
      {"wrong type", call(R"({"text":1})"), toolText("argument text: must be a string", true)},
      {"not whole", call(R"({"text":"x","n":1.5})"), toolText("argument n: must be an integer", true)},
      {"number as text", call(R"({"text":"x","n":"3"})"), toolText("argument n: must be an integer", true)},
      {"outside the choices", call(R"({"text":"x","kind":"c"})"), toolText("argument kind: must be one of a, b", true)},
      {"unknown argument", call(R"({"text":"x","limit":1})"), toolText("argument limit: not an argument of echo", true)},
      {"arguments no object", call("[]"), toolText("arguments: must be an object", true)},
      {"the service fails", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fail"}})",
       toolText("kivuro api 500 Internal Server Error: boom", true)},
      {"at the maximum", call(R"({"text":"x","n":9})"), echoed("x 9 a", true)},
      {"at the minimum", call(R"({"text":"x","n":1})"), echoed("x 1 a", true)},
      {"above the maximum", call(R"({"text":"x","n":10})"), toolText("argument n: must be between 1 and 9", true)},
      {"zero", call(R"({"text":"x","n":0})"), toolText("argument n: must be between 1 and 9", true)},
      {"negative", call(R"({"text":"x","n":-7})"), toolText("argument n: must be between 1 and 9", true)},
      {"far above it", call(R"({"text":"x","n":1e300})"), toolText("argument n: must be an integer", true)},
      {"digits as a number", call(R"({"text":"x","date":20261218})"), echoed("x 5 a 20261218", false)},
      {"digits as text", call(R"({"text":"x","date":"0830"})"), echoed("x 5 a 0830", false)},
      {"a whole number written 2.0e1", call(R"({"text":"x","date":2.0e1})"), echoed("x 5 a 20", false)},
      {"digits zero", call(R"({"text":"x","date":0})"), echoed("x 5 a 0", false)},
      {"digits negative", call(R"({"text":"x","date":-1})"), toolText("argument date: must be a string", true)},
      {"fraction", call(R"({"text":"x","date":8.5})"), toolText("argument date: must be a string", true)},
      {"only where the table says", call(R"({"text":20261218})"), toolText("argument text: must be a string", true)},
  };
  for (const Case& c : cases) {
    mcp::Server::Job job = s.Accept(c.in, false);
    EXPECT_EQ(job.run(), c.want) << c.name << ": " << c.in.substr(0, 200);
    EXPECT_EQ(job.status, c.status) << c.name;
  }
}

TEST(Server, ListsToolsWithSchemasFromTheirTables) {
  mcp::Server s = testServer();
  auto [answer, err] = mcp::Parse(s.Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"));
  ASSERT_FALSE(err);
  const Value& echo = answer.Find("result")->Find("tools")->items()[0];
  EXPECT_EQ(echo.Find("inputSchema")->Dump(),
            R"({"type":"object","properties":{"text":{"type":"string","description":"d"},)"
            R"("n":{"type":"integer","minimum":1,"maximum":9,"default":5,"description":"d"},)"
            R"("kind":{"type":"string","enum":["a","b"],"default":"a","description":"d"},)"
            R"("date":{"anyOf":[{"type":"string"},{"type":"integer","minimum":0}],"description":"d"}},)"
            R"("required":["text"],"additionalProperties":false})");
  EXPECT_EQ(echo.Find("outputSchema")->Dump(), R"({"type":"object"})");
  EXPECT_EQ(answer.Find("result")->Find("tools")->items()[1].Find("outputSchema"), nullptr);
}

struct Row {
  std::string Name;
  std::int64_t N = 0;
  double X = 0;
  std::string Note;
};
struct Table {
  std::string Title;
  json::List<Row> Rows;
};
extern const json::RecordDesc kRow;
constexpr json::FieldDesc kRowFields[] = {json::Text<&Row::Name>("name"), json::Int<&Row::N>("n"),
                                          json::Double<&Row::X>("x", true), json::Text<&Row::Note>("note", true)};
constexpr json::RecordDesc kRow{"Row", kRowFields, &json::Clear<Row>};
constexpr json::FieldDesc kTableFields[] = {json::Text<&Table::Title>("title"),
                                            json::ListOf<&Table::Rows>("rows", &kRow)};
constexpr json::RecordDesc kTable{"Table", kTableFields, &json::Clear<Table>};

TEST(Server, OutputSchemaFollowsTheFieldTable) {
  // Fields left out when empty are not required; an absent list is null,
  // said without a list of types.
  EXPECT_EQ(mcp::SchemaOf(kTable).Dump(),
            R"({"type":"object","properties":{"title":{"type":"string"},"rows":{"anyOf":[{"type":"array",)"
            R"("items":{"type":"object","properties":{"name":{"type":"string"},"n":{"type":"integer"},)"
            R"("x":{"type":"number"},"note":{"type":"string"}},"required":["name","n"]}},{"type":"null"}]}},)"
            R"("required":["title","rows"]})");
}

TEST(Server, CancelledCallGetsNoAnswer) {
  Waiting waiting;
  mcp::Server s = testServer(&waiting);
  const auto wait = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"wait"}})";
  };
  const auto cancel = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
  };
  const auto running = [&] {
    std::lock_guard lock(waiting.mu);
    return !waiting.ctx->Done();
  };
  mcp::Server::Job job = s.Accept(wait("\"w\""), true);
  ASSERT_TRUE(job.slow);
  std::string answer = "unset";
  std::thread t([&] { answer = job.run(); });
  while (waiting.count == 0) std::this_thread::yield();
  // Another id, or a number where the call's id is a string, is another
  // call: a cancellation takes effect before Handle returns, so the call
  // would be seen cancelled here.
  for (const std::string other : {R"("x")", "7", R"(["w"])", R"({"w":1})"}) {
    EXPECT_EQ(s.Handle(cancel(other)), "") << other;
    EXPECT_TRUE(running()) << other;
  }
  EXPECT_EQ(s.Handle(cancel(R"("w","reason":"r")")), "");
  t.join();
  EXPECT_FALSE(running());
  EXPECT_EQ(answer, "");

  // CancelAll ends every call still running, and each is told why; one
  // that the client had cancelled stays unanswered.
  mcp::Server::Job a = s.Accept(wait("1"), true);
  mcp::Server::Job b = s.Accept(wait("2"), true);
  std::thread ta([&] { answer = a.run(); });
  while (waiting.count == 1) std::this_thread::yield();
  EXPECT_EQ(s.Handle(cancel("2")), "");
  s.CancelAll();
  ta.join();
  EXPECT_EQ(answer, error("1", mcp::kServerBusy, "Server shutting down: the call was cancelled before it finished"));
  EXPECT_EQ(b.run(), "");
}

TEST(Server, ABusyCallIsAnsweredAndForgotten) {
  Waiting waiting;
  mcp::Server s = testServer(&waiting);
  mcp::Server::Job job = s.Accept(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wait"}})", true);
  ASSERT_TRUE(job.busy);
  // An error of the application's own range, outside the one JSON-RPC keeps.
  EXPECT_EQ(job.busy(), error("3", -31000, "Server busy: too many calls at once; try again later"));
}

// A call has its bound from its arrival: past it, the call is ended and
// answered (also on a stream, where a cancelled call is not), saying why.
TEST(Server, ACallEndsAtItsBound) {
  Waiting waiting;
  const auto before = std::chrono::steady_clock::now();
  mcp::Server s = testServer(&waiting);
  mcp::Server::Job job = s.Accept(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})", false);
  const auto after = std::chrono::steady_clock::now();
  job.cancel();
  EXPECT_EQ(job.run(), toolText("context canceled", true));
  const std::optional<context::Clock::time_point> deadline = waiting.ctx->Deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, before + mcp::kCallBound);
  EXPECT_LE(*deadline, after + mcp::kCallBound);

  mcp::Server brief = testServer(&waiting, std::chrono::milliseconds(20));
  EXPECT_EQ(brief.Accept(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"wait"}})", true).run(),
            toolText("the call took longer than 20 ms and was stopped", true));
}

TEST(Server, AToolThatThrowsFailsItsCallOnly) {
  mcp::Server s = testServer();
  const auto thrown = [](const std::string& what) {
    return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"throw","arguments":{"what":")" +
           what + R"("}}})";
  };
  EXPECT_EQ(s.Handle(thrown("memory")), toolText("internal error: out of memory", true));
  EXPECT_EQ(s.Handle(thrown("error")), toolText("internal error: the writer broke", true));
  EXPECT_EQ(s.Handle(thrown("other")), toolText("internal error", true));
  // The server goes on.
  EXPECT_EQ(s.Handle(call(R"({"text":"x"})")), echoed("x 5 a", false));
}

// Runs work on a thread of 512 KiB of stack, half of what a worker of the
// HTTP transport has on Windows; std::thread cannot be given a size.
void runOnSmallStack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  const auto run = [](void* w) -> void* {
    (*static_cast<const std::function<void()>*>(w))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A message of many keys is refused at once for its size, and read in
// linear time where no budget applies. One nested to the scanner's depth
// limit (with a text long enough to pay for the nesting) is read, answered
// and freed on a small stack.
TEST(Server, LargeAndDeepMessages) {
  mcp::Server s = testServer();
  std::string wide = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{)";
  for (int i = 0; i < 80000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  wide += "}}}";
  EXPECT_EQ(s.Handle(wide), error("", -32700, "Parse error: too many values for a text of its size"));
  const auto start = std::chrono::steady_clock::now();
  auto [read, err] = mcp::Parse(wide);
  ASSERT_FALSE(err);
  EXPECT_EQ(read.Find("params")->Find("_meta")->keys().size(), 80000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // The depth of params: the object itself and the members around the
  // nesting count too.
  const std::size_t depth = 10000 - 3;
  const std::string pad(256 * 1024, 'x');
  std::string deep = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
                     pad + R"(","kind":)";
  deep += std::string(depth, '[') + std::string(depth, ']') + "}}}";
  std::string answer, deepCopy;
  bool same = false;
  std::string cancelDeep = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":")" + pad +
                           R"(","requestId":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  std::string cancelled = "unset";
  runOnSmallStack([&] {
    answer = s.Handle(deep);
    cancelled = s.Handle(cancelDeep);
    const Value v = mcp::Parse(std::string(9999, '[') + std::string(9999, ']')).first;
    const Value copy = v;  // NOLINT: the copy is what is tested
    same = copy == v;
    deepCopy = copy.Dump();
  });
  EXPECT_EQ(answer, toolText("argument kind: must be a string", true));
  EXPECT_EQ(cancelled, "");
  EXPECT_TRUE(same);
  EXPECT_EQ(deepCopy, std::string(9999, '[') + std::string(9999, ']'));
}

// ------------------------------------------------------------ the modern era

constexpr const char* kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// Every revision spoken, of both eras: what discover lists and what -32022
// names alike.
const std::string kSupported = R"(["2026-07-28","2025-11-25","2025-06-18","2024-11-05"])";
constexpr const char* kServerMeta = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"kivuro","version":"1.2.3"}})";

std::string modern(const std::string& method, const std::string& params = "", const std::string& meta = kMeta) {
  return R"({"jsonrpc":"2.0","id":"m","method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + meta + "}}";
}
std::string result(const std::string& fields) {
  return R"({"jsonrpc":"2.0","id":"m","result":{)" + fields + "}}";
}

TEST(ServerModern, AnswersByTheRequestsRevision) {
  mcp::Server s = testServer();
  const std::string echo = R"("name":"echo","arguments":{"text":"x"})";
  const std::string echoed =
      R"("content":[{"type":"text","text":"x 5 a"}],"structuredContent":{"given":false},"resultType":"complete",)" +
      std::string(kServerMeta);
  const std::string tooNew = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"})";
  struct Case {
    std::string name, in, want;
    Status status = Status::OK;
  };
  const Case cases[] = {
      {"discover", modern("server/discover"),
       result(R"("supportedVersions":)" + kSupported + R"(,"capabilities":{"tools":{"listChanged":false}},)"
              R"("instructions":"use it","resultType":"complete","ttlMs":86400000,"cacheScope":"public",)" +
              std::string(kServerMeta))},
      {"a tool call", modern("tools/call", echo), result(echoed)},
      {"a tool's own error is a result", modern("tools/call", R"("name":"fail")"),
       result(R"("content":[{"type":"text","text":"kivuro api 500 Internal Server Error: boom"}],"isError":true,)"
              R"("resultType":"complete",)" + std::string(kServerMeta))},
      {"unknown tool", modern("tools/call", R"("name":"nope")"), error("\"m\"", -32602, "unknown tool: nope")},
      {"a version not spoken", modern("tools/call", echo, tooNew),
       R"({"jsonrpc":"2.0","id":"m","error":{"code":-32022,"message":"Unsupported protocol version",)"
       R"("data":{"supported":)" + kSupported + R"(,"requested":"2099-01-01"}}})",
       Status::BadRequest},
      {"a legacy version in _meta", modern("tools/list", "", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"})"),
       R"({"jsonrpc":"2.0","id":"m","error":{"code":-32022,"message":"Unsupported protocol version",)"
       R"("data":{"supported":)" + kSupported + R"(,"requested":"2025-11-25"}}})",
       Status::BadRequest},
      {"version not a string", modern("tools/list", "", R"("_meta":{"io.modelcontextprotocol/protocolVersion":20260728})"),
       error("\"m\"", -32602, "Invalid params: _meta needs io.modelcontextprotocol/protocolVersion as a string"),
       Status::BadRequest},
      {"no capabilities", modern("tools/list", "", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"),
       error("\"m\"", -32602, "Invalid params: _meta needs io.modelcontextprotocol/clientCapabilities"),
       Status::BadRequest},
      // Gone from the revision, or never offered: unknown alike.
      {"ping", modern("ping"), error("\"m\"", -32601, "Method not found: ping"), Status::NotFound},
      {"initialize", modern("initialize"), error("\"m\"", -32601, "Method not found: initialize"), Status::NotFound},
      {"logging/setLevel", modern("logging/setLevel", R"("level":"info")"),
       error("\"m\"", -32601, "Method not found: logging/setLevel"), Status::NotFound},
      {"subscriptions/listen", modern("subscriptions/listen", R"("notifications":{"toolsListChanged":true})"),
       error("\"m\"", -32601, "Method not found: subscriptions/listen"), Status::NotFound},
      {"tasks/get", modern("tasks/get", R"("taskId":"t")"), error("\"m\"", -32601, "Method not found: tasks/get"),
       Status::NotFound},
      // Only the modern era has discover: without the version it is malformed.
      {"discover without _meta", R"({"jsonrpc":"2.0","id":"m","method":"server/discover"})",
       error("\"m\"", -32602, "Invalid params: _meta needs io.modelcontextprotocol/protocolVersion as a string"),
       Status::BadRequest},
      {"discover without the version", modern("server/discover", "", R"("_meta":{"x":1})"),
       error("\"m\"", -32602, "Invalid params: _meta needs io.modelcontextprotocol/protocolVersion as a string"),
       Status::BadRequest},
      {"notifications are not answered", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"z",)" +
       std::string(kMeta) + "}}", ""},
  };
  for (const Case& c : cases) {
    mcp::Server::Job job = s.Accept(c.in, false);
    EXPECT_EQ(job.run(), c.want) << c.name << ": " << c.in;
    EXPECT_EQ(job.status, c.status) << c.name;
  }
}

TEST(ServerModern, ListsToolsInOrderForCaching) {
  mcp::Server s = testServer();
  auto [legacy, err1] = mcp::Parse(s.Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  auto [now, err2] = mcp::Parse(s.Handle(modern("tools/list")));
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  const Value& r = *now.Find("result");
  std::string names;
  for (const Value& t : r.Find("tools")->items()) names += t.Find("name")->text() + " ";
  EXPECT_EQ(names, "echo fail wait throw ");
  EXPECT_EQ(r.Find("resultType")->text(), "complete");
  EXPECT_EQ(r.Find("ttlMs")->Dump(), "86400000");
  EXPECT_EQ(r.Find("cacheScope")->text(), "public");
  EXPECT_EQ(r.Find("_meta")->Dump(), std::string(kServerMeta).substr(8));
  // The same tools as a legacy client sees, and nothing more for it.
  EXPECT_TRUE(*r.Find("tools") == *legacy.Find("result")->Find("tools"));
  EXPECT_EQ(legacy.Find("result")->keys(), std::vector<std::string>{"tools"});
}

// The server as a client shows it: whole (title and icons) where a client
// learns of it, initialize and server/discover, and named without the icons
// on every other result; each tool with every hint stated and its title
// among them too.
TEST(ServerModern, PresentsTheServerAndItsTools) {
  std::vector<mcp::Tool> tools;
  tools.push_back({.name = "plain", .description = "d", .call = [](const context::Context&, const mcp::Args&) {
                     mcp::ToolResult r;
                     r.texts.push_back("ok");
                     return r;
                   }});
  tools.push_back({.name = "look",
                   .title = "Look",
                   .hints = {.readOnly = true, .destructive = false, .idempotent = true, .openWorld = false},
                   .description = "d"});
  mcp::Server s({.name = "kivuro",
                 .version = "1.2.3",
                 .title = "Kivuro",
                 .icons = {{.src = "data:image/png;base64,iVBORw0KGgo=", .mimeType = "image/png", .sizes = {"64x64"},
                            .theme = "dark"},
                           {.src = "https://example.jp/k.png"}}},
                std::move(tools));
  const std::string whole =
      R"({"name":"kivuro","title":"Kivuro","version":"1.2.3","icons":[{"src":"data:image/png;base64,iVBORw0KGgo=",)"
      R"("mimeType":"image/png","sizes":["64x64"],"theme":"dark"},{"src":"https://example.jp/k.png"}]})";
  const std::string named = R"({"name":"kivuro","title":"Kivuro","version":"1.2.3"})";
  const std::string info(mcp::kServerInfoKey);
  struct Case {
    std::string name, in;
    std::vector<std::string> path;  // to the value in the answer
    std::string want;
  };
  const Case cases[] = {
      {"initialize",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
       R"("clientInfo":{"name":"t","version":"0"}}})",
       {"result", "serverInfo"}, whole},
      {"discover", modern("server/discover"), {"result", "_meta", info}, whole},
      {"a modern list", modern("tools/list"), {"result", "_meta", info}, named},
      {"a modern call", modern("tools/call", R"("name":"plain")"), {"result", "_meta", info}, named},
      {"hints by default",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {"result", "tools", "0", "annotations"},
       R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true})"},
      {"hints given, and the title", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       {"result", "tools", "1", "annotations"},
       R"({"title":"Look","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"},
  };
  for (const Case& c : cases) {
    auto [answer, err] = mcp::Parse(s.Handle(c.in));
    ASSERT_FALSE(err) << c.name;
    const Value* v = &answer;
    for (const std::string& key : c.path) {
      if (v && v->kind() == Value::Kind::Array) {
        const std::size_t i = std::stoul(key);
        v = i < v->items().size() ? &v->items()[i] : nullptr;
      } else if (v) {
        v = v->Find(key);
      }
    }
    ASSERT_TRUE(v) << c.name << ": " << answer.Dump();
    EXPECT_EQ(v->Dump(), c.want) << c.name;
  }
}

TEST(ServerModern, HeadersMustSayWhatTheBodySays) {
  mcp::Server s = testServer();
  const std::string call = modern("tools/call", R"("name":"echo","arguments":{"text":"x"})");
  const std::string ok = result(
      R"("content":[{"type":"text","text":"x 5 a"}],"structuredContent":{"given":false},"resultType":"complete",)" +
      std::string(kServerMeta));
  const auto mismatch = [](const std::string& why) { return error("\"m\"", -32020, "Header mismatch: " + why); };
  const mcp::Headers full{"2026-07-28", "tools/call", "echo"};
  struct Case {
    std::string name;
    mcp::Headers headers;
    std::string in, want;
    Status status;
  };
  const Case cases[] = {
      {"all agree", full, call, ok, Status::OK},
      {"the name in Base64", {"2026-07-28", "tools/call", "=?base64?ZWNobw==?="}, call, ok, Status::OK},
      {"no method header", {"2026-07-28", std::nullopt, "echo"}, call, mismatch("missing Mcp-Method header"),
       Status::BadRequest},
      {"another method", {"2026-07-28", "tools/list", "echo"}, call,
       mismatch("Mcp-Method header value 'tools/list' does not match body value 'tools/call'"), Status::BadRequest},
      {"method differs in case", {"2026-07-28", "Tools/Call", "echo"}, call,
       mismatch("Mcp-Method header value 'Tools/Call' does not match body value 'tools/call'"), Status::BadRequest},
      {"no version header", {std::nullopt, "tools/call", "echo"}, call,
       mismatch("missing MCP-Protocol-Version header"), Status::BadRequest},
      {"another version", {"2025-11-25", "tools/call", "echo"}, call,
       mismatch("MCP-Protocol-Version header value '2025-11-25' does not match body value '2026-07-28'"),
       Status::BadRequest},
      {"no name header", {"2026-07-28", "tools/call", std::nullopt}, call, mismatch("missing Mcp-Name header"),
       Status::BadRequest},
      {"another name", {"2026-07-28", "tools/call", "fail"}, call,
       mismatch("Mcp-Name header value 'fail' does not match body value 'echo'"), Status::BadRequest},
      {"another name in Base64", {"2026-07-28", "tools/call", "=?base64?ZmFpbA==?="}, call,
       mismatch("Mcp-Name header value 'fail' does not match body value 'echo'"), Status::BadRequest},
      {"broken Base64", {"2026-07-28", "tools/call", "=?base64?ZWNob?="}, call,
       mismatch("invalid Mcp-Name header value"), Status::BadRequest},
      {"a name where none is asked for", {"2026-07-28", "tools/list", "x"}, modern("tools/list"), "", Status::OK},
      {"a modern header, a body without _meta", {"2026-07-28", "tools/list", std::nullopt},
       R"({"jsonrpc":"2.0","id":"m","method":"tools/list"})",
       error("\"m\"", -32602, "Invalid params: _meta needs io.modelcontextprotocol/protocolVersion as a string"),
       Status::BadRequest},
      {"unknown method", {"2026-07-28", "prompts/list", std::nullopt}, modern("prompts/list"),
       error("\"m\"", -32601, "Method not found: prompts/list"), Status::NotFound},
      {"a prompt is named too", {"2026-07-28", "prompts/get", std::nullopt}, modern("prompts/get", R"("name":"p")"),
       mismatch("missing Mcp-Name header"), Status::BadRequest},
      {"version checked after the headers", {"1900-01-01", "tools/list", std::nullopt},
       modern("tools/list", "", R"("_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01"})"),
       R"({"jsonrpc":"2.0","id":"m","error":{"code":-32022,"message":"Unsupported protocol version",)"
       R"("data":{"supported":)" + kSupported + R"(,"requested":"1900-01-01"}}})",
       Status::BadRequest},
      // A legacy client sends the version it agreed on and nothing else.
      {"legacy", {"2025-11-25", std::nullopt, std::nullopt}, R"({"jsonrpc":"2.0","id":"m","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"m","result":{}})", Status::OK},
      {"legacy without headers", {}, R"({"jsonrpc":"2.0","id":"m","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"m","result":{}})", Status::OK},
      {"legacy, unknown method", {"2025-06-18", std::nullopt, std::nullopt},
       R"({"jsonrpc":"2.0","id":"m","method":"x/y"})", error("\"m\"", -32601, "Method not found: x/y"), Status::OK},
      {"legacy, a version not spoken", {"2025-03-26", std::nullopt, std::nullopt},
       R"({"jsonrpc":"2.0","id":"m","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"m","error":{"code":-32022,"message":"Unsupported protocol version",)"
       R"("data":{"supported":)" + kSupported + R"(,"requested":"2025-03-26"}}})",
       Status::BadRequest},
  };
  for (const Case& c : cases) {
    mcp::Server::Job job = s.Accept(c.in, false, &c.headers);
    const std::string got = job.run();
    if (c.want.empty()) {
      EXPECT_NE(got.find("\"result\""), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(job.status, c.status) << c.name;
  }
}

TEST(ServerModern, HeaderValues) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plan_journey", "plan_journey"},
      {" padded ", " padded "},
      {"=?base64?SGVsbG8sIOS4lueVjA==?=", "Hello, 世界"},
      {"=?base64?IHBhZGRlZCA=?=", " padded "},
      {"=?base64?PT9iYXNlNjQ/bGl0ZXJhbD89?=", "=?base64?literal?="},
      {"=?base64?" "?=", ""},  // split: "??=" would read as a trigraph
      {"=?BASE64?eA==?=", "=?BASE64?eA==?="},  // the markers are lower case
      {"=?base64?eA=?=", std::nullopt},        // not whole quadruples
      {"=?base64?e===?=", std::nullopt},
      {"=?base64?eA==eA==?=", std::nullopt},  // padding inside
      {"=?base64?e*A=?=", std::nullopt},
      {"=?base64? eA=?=", std::nullopt},  // white space is no Base64
      {"=?base64?====?=", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},  // not ASCII: must have come in Base64
      {"a\x01b", std::nullopt},
      {"a\tb", "a\tb"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp::HeaderValue(c.raw), c.want) << c.raw;
}

TEST(ServerModern, CancelledCallsEndAndGetNoAnswer) {
  Waiting waiting;
  mcp::Server s = testServer(&waiting);
  // On a stream, by id, with the notification a modern client sends.
  mcp::Server::Job job = s.Accept(modern("tools/call", R"("name":"wait")"), true);
  std::string answer = "unset";
  std::thread t([&] { answer = job.run(); });
  while (waiting.count == 0) std::this_thread::yield();
  EXPECT_EQ(s.Handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"m",)" +
                     std::string(kMeta) + "}}"),
            "");
  t.join();
  EXPECT_EQ(answer, "");

  // Over HTTP the transport ends the job whose client has gone.
  mcp::Server::Job http = s.Accept(modern("tools/call", R"("name":"wait")"), false);
  std::thread th([&] { answer = http.run(); });
  while (waiting.count == 1) std::this_thread::yield();
  http.cancel();
  th.join();
  EXPECT_NE(answer.find("context canceled"), std::string::npos) << answer;
}

// ------------------------------------------------------------ resources

// A server with two fixed resources, and a tool that names the first as
// the view of its result.
mcp::Server resourceServer() {
  std::vector<mcp::Tool> tools;
  tools.push_back({.name = "echo",
                   .description = "says it back",
                   .call = [](const context::Context&, const mcp::Args&) { return mcp::ToolResult{}; },
                   .meta = Value::Object().Set("ui", Value::Object().Set("resourceUri", Value::String("ui://t/a")))});
  std::vector<mcp::Resource> resources;
  resources.push_back({.uri = "ui://t/a",
                       .name = "a",
                       .title = "A",
                       .description = "the first",
                       .mimeType = "text/html;profile=mcp-app",
                       .text = "<!DOCTYPE html><p>あ</p>",
                       .meta = Value::Object().Set("ui", Value::Object().Set("prefersBorder", Value::Bool(true)))});
  resources.push_back({.uri = "ui://t/b", .name = "b", .text = ""});
  return mcp::Server({"kivuro", "1.2.3", ""}, std::move(tools), std::move(resources));
}

TEST(ServerResources, ListsAndReadsThemInBothEras) {
  mcp::Server s = resourceServer();
  const auto legacy = [](const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":"m","method":")" + method + R"(","params":{)" + params + "}}";
  };
  const std::string list =
      R"("resources":[{"uri":"ui://t/a","name":"a","title":"A","description":"the first",)"
      R"("mimeType":"text/html;profile=mcp-app","size":25,"_meta":{"ui":{"prefersBorder":true}}},)"
      R"({"uri":"ui://t/b","name":"b","size":0}])";
  const std::string readA =
      R"("contents":[{"uri":"ui://t/a","mimeType":"text/html;profile=mcp-app",)"
      R"("text":"\u003c!DOCTYPE html\u003e\u003cp\u003eあ\u003c/p\u003e","_meta":{"ui":{"prefersBorder":true}}}])";
  const std::string cached = R"(,"resultType":"complete","ttlMs":86400000,"cacheScope":"public",)" + std::string(kServerMeta);
  const auto notFound = [](const std::string& uri) {
    return R"({"jsonrpc":"2.0","id":"m","error":{"code":-32602,"message":"Resource not found: )" + uri +
           R"(","data":{"uri":")" + uri + R"("}}})";
  };
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"initialize offers them",
       R"({"jsonrpc":"2.0","id":"m","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"0"}}})",
       result(R"("protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false},)"
              R"("resources":{"listChanged":false}},"serverInfo":{"name":"kivuro","version":"1.2.3"})")},
      {"discover too", modern("server/discover"),
       result(R"("supportedVersions":)" + kSupported + R"(,"capabilities":{"tools":{"listChanged":false},)"
              R"("resources":{"listChanged":false}})" + cached)},
      {"list", legacy("resources/list", ""), result(list)},
      {"list, modern", modern("resources/list"), result(list + cached)},
      {"read", legacy("resources/read", R"("uri":"ui://t/a")"), result(readA)},
      {"read, modern", modern("resources/read", R"("uri":"ui://t/a")"), result(readA + cached)},
      {"an empty one", legacy("resources/read", R"("uri":"ui://t/b")"),
       result(R"("contents":[{"uri":"ui://t/b","text":""}])")},
      {"unknown", legacy("resources/read", R"("uri":"ui://t/c")"), notFound("ui://t/c")},
      {"unknown, modern", modern("resources/read", R"("uri":"ui://t/A")"), notFound("ui://t/A")},
      {"no uri", legacy("resources/read", ""), error("\"m\"", -32602, "resources/read needs the resource's uri")},
      {"uri not a string", modern("resources/read", R"("uri":1)"),
       error("\"m\"", -32602, "resources/read needs the resource's uri")},
      {"templates are not offered", legacy("resources/templates/list", ""),
       error("\"m\"", -32601, "Method not found: resources/templates/list")},
      {"nor subscriptions", legacy("resources/subscribe", R"("uri":"ui://t/a")"),
       error("\"m\"", -32601, "Method not found: resources/subscribe")},
      {"the tool names its view", legacy("tools/list", ""),
       result(R"("tools":[{"name":"echo","description":"says it back",)"
              R"("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
              R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
              R"("_meta":{"ui":{"resourceUri":"ui://t/a"}}}])")},
  };
  for (const Case& c : cases) {
    mcp::Server::Job job = s.Accept(c.in, false);
    EXPECT_FALSE(job.slow) << c.name;
    EXPECT_EQ(job.run(), c.want) << c.name << ": " << c.in;
    EXPECT_EQ(job.status, Status::OK) << c.name;
  }
}

TEST(ServerResources, TheNameHeaderIsTheURI) {
  mcp::Server s = resourceServer();
  const std::string read = modern("resources/read", R"("uri":"ui://t/a")");
  struct Case {
    std::string name;
    mcp::Headers headers;
    std::string code;  // of the error; empty: a result
    Status status;
  };
  const Case cases[] = {
      {"agrees", {"2026-07-28", "resources/read", "ui://t/a"}, "", Status::OK},
      {"in Base64", {"2026-07-28", "resources/read", "=?base64?dWk6Ly90L2E=?="}, "", Status::OK},
      {"missing", {"2026-07-28", "resources/read", std::nullopt}, "-32020", Status::BadRequest},
      {"another", {"2026-07-28", "resources/read", "ui://t/b"}, "-32020", Status::BadRequest},
  };
  for (const Case& c : cases) {
    mcp::Server::Job job = s.Accept(read, false, &c.headers);
    auto [answer, err] = mcp::Parse(job.run());
    ASSERT_FALSE(err) << c.name;
    if (c.code.empty()) {
      EXPECT_NE(answer.Find("result"), nullptr) << c.name << ": " << answer.Dump();
    } else {
      ASSERT_NE(answer.Find("error"), nullptr) << c.name << ": " << answer.Dump();
      EXPECT_EQ(answer.Find("error")->Find("code")->Dump(), c.code) << c.name;
    }
    EXPECT_EQ(job.status, c.status) << c.name;
  }
}

}  // namespace
