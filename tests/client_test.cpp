// The service client against a scripted fake service on 127.0.0.1.
#include <gtest/gtest.h>


#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "kivuro/client.hpp"
#include "support/fake_service.hpp"

namespace {

using context::Context;
using kt::FakeService;
using kt::Reply;

// Drives the service client and the HTTP client beneath it against local servers, and compares
// request targets, decoded answers and error texts word for word. A test registers replies by path
// on a FakeService, or gives a RawServer the bytes of one answer, then builds a client on that
// server's base URL and makes the call. Errors come back as values beside the result, and text()
// turns them into strings. What the server recorded is read after the call, so a test can also
// prove that nothing was sent. The context here has no deadline; tests that need a limit or a
// cancel derive one from it.
const Context bg = Context::Background();

std::string text(const errors::Error& e) { return e ? e.text() : "<none>"; }

// A board fetched as the departures command fetches it, its departures
// dropped as they arrive.
errors::Error departures(kivuro::Client& c, const std::string& station, const std::string& date = "",
                         const std::string& time = "", std::int64_t limit = 0) {
  // Both callbacks do nothing, because callers look only at the error, which is the second half of
  // the returned pair.
  const kivuro::Client::DepartureSink none{[](const kivuro::Departure&) {}, [] {}};
  return c.DeparturesEach(bg, station, date, time, limit, none).second;
}

// All trailing slashes go, so that a path starting with "/" can be appended without doubling it;
// spaces stay. The default address is chosen because the input is empty, not because the result
// is: "///" strips down to "" and stays "".
TEST(NewClient, BaseURL) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "https://api.kivuro.jp"},
      {"http://h/", "http://h"},
      {"http://h///", "http://h"},
      {"http://h/prefix/", "http://h/prefix"},
      {" http://h ", " http://h "},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kivuro::NewClient(c.in).BaseURL(), c.want) << "input: " << c.in;
}

// Pins the escaping down to the byte. In a query a space becomes "+" and characters such as ":"
// and "/" are escaped; in a station's path segment a space becomes %20, while ":", "~", "$", "&",
// "+", "=" and "@" stay as they are. Query parameters come sorted by name. q, from and to are sent
// even when empty; the optional ones are left out when empty, and so are counts of zero or less.
TEST(Client, RequestTargets) {
  FakeService svc;
  for (const char* path : {"/api/v1/locations/suggest", "/api/v1/plan", "/p/api/v1/plan"}) {
    svc.on(path, kt::JSON(R"({})"));
  }
  // Paths are registered in the escaped form the client puts on the wire, so a change in escaping
  // misses the reply as well as the expected target.
  svc.on("/api/v1/stations/geo:35.6%2C139.7/departures", kt::JSON("{}"));
  svc.on("/api/v1/stations//departures", kt::JSON("{}"));
  svc.on("/api/v1/stations/a%2Fb%3Fc%3B%2C%25%23%20~$&+=@/departures", kt::JSON("{}"));
  svc.on("/api/v1/stations/%E6%B8%8B%E8%B0%B7/departures", kt::JSON("{}"));

  auto c = kivuro::NewClient(svc.baseURL() + "/");
  // A path prefix in the base URL survives and only its trailing slashes go, which gives
  // /p/api/v1/plan.
  auto p = kivuro::NewClient(svc.baseURL() + "/p//");
  const struct {
    std::function<errors::Error()> call;
    std::string want;
  } cases[] = {
      {[&] { return c.Suggest(bg, "渋谷", 10).second; }, "/api/v1/locations/suggest?limit=10&q=%E6%B8%8B%E8%B0%B7"},
      {[&] { return c.Suggest(bg, "", 0).second; }, "/api/v1/locations/suggest?q="},
      {[&] { return c.Suggest(bg, "新宿 駅+&=:/*", -5).second; },
       "/api/v1/locations/suggest?q=%E6%96%B0%E5%AE%BF+%E9%A7%85%2B%26%3D%3A%2F%2A"},
      {[&] { return c.Plan(bg, "a", "b", "20261216", "08:30", "arrival", 5).second; },
       "/api/v1/plan?date=20261216&from=a&numItineraries=5&time=08%3A30&to=b&type=arrival"},
      {[&] { return c.Plan(bg, "", "", "", "", "", 0).second; }, "/api/v1/plan?from=&to="},
      {[&] { return p.Plan(bg, "a", "b", "", "", "", -1).second; }, "/p/api/v1/plan?from=a&to=b"},
      {[&] { return departures(c, "geo:35.6,139.7"); },
       "/api/v1/stations/geo:35.6%2C139.7/departures"},
      {[&] { return departures(c, "", "", "", -1); }, "/api/v1/stations//departures"},
      {[&] { return departures(c, "a/b?c;,%# ~$&+=@"); },
       "/api/v1/stations/a%2Fb%3Fc%3B%2C%25%23%20~$&+=@/departures"},
      {[&] { return departures(c, "渋谷", "20261216", "08:30:00", 20); },
       "/api/v1/stations/%E6%B8%8B%E8%B0%B7/departures?date=20261216&limit=20&time=08%3A30%3A00"},
  };
  for (const auto& k : cases) {
    // The service is shared by all cases, so the count is taken before each call. Exactly one more
    // request afterwards means that back() belongs to this call.
    const std::size_t before = svc.requests().size();
    EXPECT_EQ(text(k.call()), "<none>") << k.want;
    const auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), before + 1) << k.want;
    EXPECT_EQ(reqs.back().target, k.want);
  }
}

// libcurl adds an Accept header of its own unless it is replaced, so the counts matter as much as
// the values.
TEST(Client, SendsItsTwoHeadersOnce) {
  FakeService svc;
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": []})"));
  auto c = kivuro::NewClient(svc.baseURL());
  // An error converts to true when it is set, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(c.Suggest(bg, "x", 1).second);
  const auto r = svc.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.count("Accept"), 1);
  EXPECT_EQ(r.header("User-Agent"), "kivuro/0.1");
  EXPECT_EQ(r.count("User-Agent"), 1);
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
}

// The message is the status code and reason, then a colon and the trimmed body if anything is left
// of it. The body is cut to 65536 bytes before it is trimmed: a space and 70000 x's are cut to the
// space and 65535 x's, and trimming leaves the 65535. The cut counts bytes, so 65535 a's and a
// three-byte character keep that character's first byte, \xe6. A 204 counts as success, so its
// empty body reaches the JSON decoder and fails there.
TEST(Client, FailureStatuses) {
  const std::string big(70000, 'x');
  const struct {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"404 with padded text", kt::JSON("  not found\n", 404), "kivuro api 404 Not Found: not found"},
      {"500 empty", kt::JSON("", 500), "kivuro api 500 Internal Server Error"},
      {"500 white space", kt::JSON(" \u3000\r\n", 500), "kivuro api 500 Internal Server Error"},
      {"JSON body is not parsed", kt::JSON(R"( {"error": "bad"} )", 400),
       R"(kivuro api 400 Bad Request: {"error": "bad"})"},
      {"only 64 KiB of a long body", kt::JSON(" " + big, 503),
       "kivuro api 503 Service Unavailable: " + std::string(65535, 'x')},
      {"cut character stays cut", kt::JSON(std::string(65535, 'a') + "渋", 502),
       "kivuro api 502 Bad Gateway: " + std::string(65535, 'a') + "\xe6"},
      {"304 is not followed", kt::JSON("", 304), "kivuro api 304 Not Modified"},
      {"204 is an empty body", kt::JSON("", 204), "json: end of input"},
      {"malformed 2xx", kt::JSON("{\"stations\": [", 200), "json: unexpected end of input"},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.on("/api/v1/locations/suggest", c.reply);
    auto [list, err] = kivuro::NewClient(svc.baseURL()).Suggest(bg, "x", 0);
    EXPECT_EQ(text(err), c.want) << c.name;
    // A failed call must leave the optional empty, not holding a list without entries.
    EXPECT_FALSE(list.has_value()) << c.name;
  }
}

// The reason comes from the status line and not from a table of known codes. An empty reason
// therefore leaves the space after 599 at the end of the message.
TEST(Client, ReasonPhraseAsReceived) {
  const struct {
    std::string response, want;
  } cases[] = {
      {"HTTP/1.1 418 Short And Stout\r\nContent-Length: 5\r\nConnection: close\r\n\r\n tea ",
       "kivuro api 418 Short And Stout: tea"},
      {"HTTP/1.1 599 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "kivuro api 599 "},
      // The body breaks off: what came makes the message.
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial",
       "kivuro api 500 Internal Server Error: partial"},
  };
  for (const auto& c : cases) {
    // The answer is spelled out byte for byte, which lets a case make up a reason phrase or
    // promise more body than it sends.
    kt::RawServer raw(c.response);
    auto [list, err] = kivuro::NewClient(raw.baseURL()).Suggest(bg, "x", 0);
    EXPECT_EQ(text(err), c.want);
  }
}

TEST(Client, BrokenConnectionAfterTheValueIsNoError) {
  // The value is complete after 16 of the 100 promised bytes. Decoding ends there, so the missing
  // 84 bytes do not turn a good answer into an error.
  kt::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"stations\": []}");
  auto [list, err] = kivuro::NewClient(raw.baseURL()).Suggest(bg, "x", 0);
  EXPECT_EQ(text(err), "<none>");
  EXPECT_TRUE(list.has_value());
  kt::RawServer early("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"stations\": [");
  std::tie(list, err) = kivuro::NewClient(early.baseURL()).Suggest(bg, "x", 0);
  // Here the value itself is unfinished. The transport's error must win over the decoder's
  // "unexpected end of input", since it names the real cause.
  EXPECT_NE(text(err).find("transfer closed with"), std::string::npos) << text(err);
  EXPECT_FALSE(list.has_value());
}

// The body does not end while the call runs: the server holds its last byte
// until the call has returned. A client that read the body whole before
// decoding would wait for that byte until its own time-out, and fail. (The
// text before that byte is longer than the client reads after the value.)
TEST(Client, BodyIsDecodedAsItStreams) {
  const std::string value = R"({"stations": [{"id": "s1", "name": "渋谷"}]})";
  FakeService svc;
  Reply held = kt::JSON(value + std::string(70000, ' ') + "x");
  held.gate = std::make_shared<kt::Gate>();
  // The gate sits just before the final "x". The 70000 spaces ahead of it are more than the 64 KiB
  // the client may read past the value, so it can finish without that byte.
  held.gateAt = static_cast<long long>(held.body.size()) - 1;
  held.chunkSize = 1000;
  svc.on("/api/v1/locations/suggest", held);

  auto [list, err] = kivuro::NewClient(svc.baseURL()).Suggest(bg, "x", 0);
  // Opening the gate only after Suggest has returned is what proves that the call did not wait for
  // the whole body. Opened earlier, the test would pass for a client that buffers.
  held.gate->Open();
  EXPECT_EQ(text(err), "<none>");
  // Checked with ASSERT because the next line dereferences the optional and indexes the list.
  ASSERT_EQ(kivuro::Items(list).size(), 1u);
  EXPECT_EQ(list->at(0).ID + "|" + list->at(0).Name, "s1|渋谷");
}

// A body cut inside the value fails with the transport's words, and leaves
// nothing of what was decoded.
TEST(Client, BodyCutInsideTheValue) {
  const std::string body = R"({"stations": [{"id": "s1", "name": "渋谷"}, {"id": "s2"}]})";
  FakeService svc;
  Reply cut = kt::JSON(body);
  // Thirty bytes end inside the first station's "name" key, after its id has already gone by.
  cut.closeAfter = 30;
  svc.on("/api/v1/plan", cut);
  auto [plan, err] = kivuro::NewClient(svc.baseURL()).Plan(bg, "a", "b", "", "", "", 0);
  // The remaining count is in bytes, as size() gives it, so each Japanese character in the body
  // adds three.
  EXPECT_EQ(text(err), "Get \"" + svc.baseURL() + "/api/v1/plan?from=a&to=b\": transfer closed with " +
                           std::to_string(body.size() - 30) + " bytes remaining to read");
  // Plan returns a plain value and not an optional, so "nothing left" is checked by comparing its
  // JSON with that of a fresh PlanResponse.
  EXPECT_EQ(kivuro::ToJSON(plan), kivuro::ToJSON(kivuro::PlanResponse{}));
}

// Only the first value is read; what follows is no error, however long and
// whatever it holds, and the client serves the next request as before.
TEST(Client, TextAfterTheFirstValueIsNotLookedAt) {
  const std::string value = R"({"stations": [{"id": "s1", "name": "渋谷"}]})";
  const std::string kib64(65536, ' ');
  // The lengths sit on both sides of the 64 KiB limit: 65536 bytes, one more, and far more. The
  // chunk sizes decide whether the value arrives together with much of the text after it or mostly
  // apart from it.
  const struct {
    std::string name, rest;
    std::size_t chunkSize;
  } cases[] = {
      {"a few words", " and then anything at all", 0},
      {"another value", R"( {"stations": []})", 0},
      {"malformed JSON", R"({"stations": [)", 0},
      {"64 KiB", kib64, 0},
      {"64 KiB and one byte", kib64 + "x", 0},
      {"more than 64 KiB of text", std::string(200000, 'x'), 0},
      {"more than 64 KiB in small chunks", std::string(100000, 'x'), 4096},
      {"more than 64 KiB, the value in the same chunk", std::string(100000, 'x'), 70000},
  };
  for (const auto& c : cases) {
    FakeService svc;
    Reply r = kt::JSON(value + c.rest);
    r.chunkSize = c.chunkSize;
    svc.on("/api/v1/locations/suggest", r);
    svc.on("/api/v1/plan", kt::JSON(R"({"date": "20261216"})"));
    auto client = kivuro::NewClient(svc.baseURL());
    auto [list, err] = client.Suggest(bg, "x", 0);
    EXPECT_EQ(text(err), "<none>") << c.name;
    ASSERT_EQ(kivuro::Items(list).size(), 1u) << c.name;
    EXPECT_EQ(list->at(0).ID + "|" + list->at(0).Name, "s1|渋谷") << c.name;
    // A second call on the same client shows that the unread rest of the first answer does not
    // leak into the next one.
    auto [plan, perr] = client.Plan(bg, "a", "b", "", "", "", 0);
    EXPECT_EQ(text(perr) + "|" + plan.Date, "<none>|20261216") << c.name;
  }
}

TEST(Client, GzipIsUndone) {
  FakeService svc;
  Reply r = kt::JSON(kt::Gzip(R"({"stations": [{"id": "s1", "name": "渋谷"}]})"));
  // The body is compressed already; this header is what tells the client to undo it.
  r.headers.emplace_back("Content-Encoding", "gzip");
  svc.on("/api/v1/locations/suggest", r);
  auto [list, err] = kivuro::NewClient(svc.baseURL()).Suggest(bg, "x", 0);
  ASSERT_EQ(text(err), "<none>");
  EXPECT_EQ(list->at(0).Name, "渋谷");
}

// The limit is ten redirects. Suggest goes to /hop/1 and would need eleven more to reach /hop/12,
// twelve in all, so it fails. Plan enters at /hop/3, and hops 3 to 11 add nine, exactly ten, so it
// succeeds.
TEST(Client, Redirects) {
  FakeService svc;
  const auto to = [](std::string where, int status = 302) {
    Reply r;
    r.status = status;
    r.headers = {{"Location", std::move(where)}};
    return r;
  };
  svc.on("/api/v1/locations/suggest", to("/hop/1"));
  for (int i = 1; i <= 11; ++i) svc.on("/hop/" + std::to_string(i), to("/hop/" + std::to_string(i + 1), 307));
  svc.on("/hop/12", kt::JSON(R"({"stations": []})"));
  svc.on("/api/v1/plan", to("/hop/3", 301));  // ten redirects in all: followed
  svc.on("/api/v1/stations/x/departures", to("ftp://127.0.0.1/x"));
  svc.on("/api/v1/stations/y/departures", to("file:///etc/passwd"));
  auto c = kivuro::NewClient(svc.baseURL());

  // The error names the URL first asked for, not the hop at which the client gave up.
  EXPECT_EQ(text(c.Suggest(bg, "x", 0).second),
            "Get \"" + svc.baseURL() + "/api/v1/locations/suggest?q=x\": Maximum (10) redirects followed");
  EXPECT_EQ(text(c.Plan(bg, "a", "b", "", "", "", 0).second), "<none>");
  // A redirect may not lead out of HTTP: ftp and file targets are refused by scheme, and the
  // message names that scheme.
  EXPECT_EQ(text(departures(c, "x")),
            "Get \"" + svc.baseURL() + "/api/v1/stations/x/departures\": redirect to unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(text(departures(c, "y")),
            "Get \"" + svc.baseURL() + "/api/v1/stations/y/departures\": redirect to unsupported protocol scheme \"file\"");
  // The log holds the redirected requests too, so this shows that the header is kept from hop to
  // hop.
  for (const auto& r : svc.requests()) EXPECT_EQ(r.header("User-Agent"), "kivuro/0.1") << r.target;
}

// The service never answers in full while these calls run (its replies wait
// at gates that open only at the end), so each call can only end through
// its context; the words say which way it ended.
TEST(Client, ContextStopsTheExchange) {
  FakeService svc;
  Reply slow = kt::JSON(R"({"stations": []})");
  slow.gate = std::make_shared<kt::Gate>();  // before the head
  svc.on("/api/v1/locations/suggest", slow);
  Reply stalled = kt::JSON(R"({"stations": [{"id": "s1"}, {"id": "s2"}]})");
  stalled.gate = std::make_shared<kt::Gate>();
  stalled.gateAt = 10;  // inside the body
  svc.on("/api/v1/plan", stalled);
  auto c = kivuro::NewClient(svc.baseURL());

  auto deadline = Context::WithTimeout(bg, std::chrono::milliseconds(200));
  EXPECT_EQ(text(c.Suggest(deadline, "x", 0).second),
            "Get \"" + svc.baseURL() + "/api/v1/locations/suggest?q=x\": context deadline exceeded");
  // A time-out runs from the moment the context is made, and the one above has already expired, so
  // this call needs its own.
  auto body = Context::WithTimeout(bg, std::chrono::milliseconds(200));
  EXPECT_EQ(text(c.Plan(body, "a", "b", "", "", "", 0).second),
            "Get \"" + svc.baseURL() + "/api/v1/plan?from=a&to=b\": context deadline exceeded");

  // Cancelled once the request is at the server, waiting for its answer.
  Reply waiting = kt::JSON(R"({"stations": []})");
  // A new gate is needed: the one in slow was reached by the first Suggest, so waiting on it would
  // not show that this request has arrived.
  waiting.gate = std::make_shared<kt::Gate>();
  svc.on("/api/v1/locations/suggest", waiting);
  auto cancel = Context::WithCancel(bg);
  // Suggest blocks this thread, so the cancel has to come from another. WaitReached holds it back
  // until the server has the request; an earlier cancel would test the case below instead.
  std::thread canceller([&] {
    waiting.gate->WaitReached();
    cancel.Cancel();
  });
  EXPECT_EQ(text(c.Suggest(cancel, "x", 0).second),
            "Get \"" + svc.baseURL() + "/api/v1/locations/suggest?q=x\": context canceled");
  // Joined before the test goes on, since the thread uses this function's locals by reference.
  canceller.join();
  // An already cancelled context sends nothing.
  const auto before = svc.requests().size();
  EXPECT_EQ(text(c.Suggest(cancel, "x", 0).second),
            "Get \"" + svc.baseURL() + "/api/v1/locations/suggest?q=x\": context canceled");
  EXPECT_EQ(svc.requests().size(), before);
}

TEST(Client, ConnectionIsReused) {
  FakeService svc;
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": [{"id": "s1"}]})"));
  svc.on("/api/v1/plan", kt::JSON("{}"));
  auto c = kivuro::NewClient(svc.baseURL());
  ASSERT_FALSE(c.Suggest(bg, "a", 0).second);
  ASSERT_FALSE(c.Plan(bg, "a", "b", "", "", "", 0).second);
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The client's port identifies its connection: a second connection open beside the first would
  // come from another port.
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
}

TEST(Client, URLWithoutSchemeIsNeverGuessed) {
  const struct {
    std::string base, want;
  } cases[] = {
      {"///", "Get \"/api/v1/locations/suggest?q=x\": unsupported protocol scheme \"\""},
      {"127.0.0.1:1", "Get \"127.0.0.1:1/api/v1/locations/suggest?q=x\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1", "Get \"ftp://127.0.0.1/api/v1/locations/suggest?q=x\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text(kivuro::NewClient(c.base).Suggest(bg, "x", 0).second), c.want);
}

TEST(HttpClient, ExceptionInACallbackEndsTheRequest) {
  // It must not unwind through libcurl: it becomes the request's error, and
  // the client stays usable.
  FakeService svc;
  svc.on("/x", kt::JSON(R"({"stations": []})"));
  const std::string url = svc.baseURL() + "/x";
  // One client serves all the cases and the request after them, so each step also shows that the
  // one before left it usable.
  http::Client client;
  http::Head head;
  // Three kinds of throw take different paths: bad_alloc has fixed words of its own, other
  // standard exceptions give their what(), and a thrown int, which has no text, becomes "unknown
  // exception".
  const struct {
    std::function<void()> thrower;
    std::string want;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("the handler gave up"); }, "the handler gave up"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    const auto err = client.Get(bg, url, {}, head, [&](const http::Head&, std::string_view) {
      c.thrower();
      return true;
    });
    EXPECT_EQ(text(err), "Get \"" + url + "\": " + c.want);
  }
  std::string body;
  EXPECT_FALSE(client.Get(bg, url, {}, head, [&](const http::Head&, std::string_view s) {
    // The body may arrive in several pieces, so they are appended; returning true asks for more.
    body += s;
    return true;
  }));
  EXPECT_EQ(body, R"({"stations": []})");
}

// Sets an environment variable for the length of a scope and removes it at the end, without
// restoring an earlier value. The environment belongs to the whole process, so a guard should be
// in place before threads start and outlive them.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~EnvGuard() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
};

TEST(HttpClient, RefusedSettingEndsTheRequest) {
  // Trust stores named by paths longer than libcurl takes. Without the
  // check the request would go out anyway, trusting libcurl's default store
  // instead of the one asked for.
  FakeService svc;
  svc.on("/x", kt::JSON("{}"));
  const std::string url = svc.baseURL() + "/x";
  const std::string tooLong(9'000'000, 'a');
  const struct {
    std::string file, dir, want;
  } cases[] = {
      {tooLong, "", "libcurl refused CURLOPT_CAINFO: A libcurl function was given a bad argument"},
      {"", tooLong, "libcurl refused CURLOPT_CAPATH: A libcurl function was given a bad argument"},
  };
  // Each case leaves the other variable empty, so the refusal can only come from the overlong one.
  for (const auto& c : cases) {
    EnvGuard file("SSL_CERT_FILE", c.file);
    EnvGuard dir("SSL_CERT_DIR", c.dir);
    http::Client client;
    http::Head head;
    const auto err = client.Get(bg, url, {}, head, [](const http::Head&, std::string_view) { return true; });
    EXPECT_EQ(text(err), "Get \"" + url + "\": " + c.want);
  }
  // The URL is plain http and needs no trust store, yet the refused setting must stop the request
  // before it is sent.
  EXPECT_EQ(svc.requests().size(), 0u);
}

TEST(Client, HttpsVerifiesAgainstTheChosenTrustStore) {
  const kt::TlsFiles tls = kt::MakeTlsFiles();
  FakeService svc(tls);
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": [{"id": "s1"}]})"));
  {
    // The test's own CA is trusted only inside this block. The client in the next block is built
    // after the guard is gone, so the same server must fail verification there.
    EnvGuard trust("SSL_CERT_FILE", tls.caCert);
    auto c = kivuro::NewClient(svc.baseURL());
    EXPECT_EQ(text(c.Suggest(bg, "x", 0).second), "<none>");
  }
  {
    auto c = kivuro::NewClient(svc.baseURL());
    const auto err = c.Suggest(bg, "x", 0).second;
    ASSERT_TRUE(err);
    // Only one word is looked for, because the full wording depends on the TLS library.
    EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
  }
  // The refused handshake ended before any request was sent, so only the first client's is on
  // record.
  EXPECT_EQ(svc.requests().size(), 1u);
}

// Clients on many threads at once over one shared cache, each request with
// a client of its own, as the server's calls make them: every answer
// arrives whole. The suite runs it under helgrind too (tests/CMakeLists.txt),
// which must find no race in what the threads share: the name lookups, and
// the pool's handles with their connections, one thread after another.
TEST(SharedCache, ClientsOnManyThreadsAtOnce) {
  const kt::TlsFiles tls = kt::MakeTlsFiles();
  FakeService svc(tls);
  Reply slow = kt::JSON(R"({"stations": []})");
  // The delay keeps requests in flight long enough for the threads to overlap.
  slow.delay = std::chrono::milliseconds(10);
  svc.on("/x", slow);
  EnvGuard trust("SSL_CERT_FILE", tls.caCert);
  const auto shared = http::SharedCache::New();
  ASSERT_TRUE(shared);
  // "", or what went wrong.
  const auto call = [&] {
    http::Client client(http::Options{.shared = shared});
    http::Head head;
    std::string body;
    const auto err = client.Get(bg, svc.baseURL() + "/x", {}, head, [&](const http::Head&, std::string_view s) {
      body += s;
      return true;
    });
    return err || head.status != 200 || body != R"({"stations": []})" ? text(err) + " " + body + "\n" : "";
  };
  // One request first, on this thread: OpenSSL's one-time set-up, which
  // helgrind cannot see is done once (pthread_once), is then over before
  // the threads start.
  ASSERT_EQ(call(), "");
  constexpr int kThreads = 4, kEach = 3;
  // One string for each thread, allocated before any starts, so the threads write to separate
  // elements without a lock and the vector does not move. They are compared after the joins, on
  // the main thread.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      for (int n = 0; n < kEach; ++n) failures[i] += call();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
  // The first request and three from each of four threads make 13.
  EXPECT_EQ(svc.requests().size(), std::size_t{1 + kThreads * kEach});
}

// Text with an ASCII colon is taken as an id: it comes back as both ID and name, with no request.
// Other text is looked up, with limit=1 for a single station and limit=10 for a pair.
TEST(Resolve, ColonQueriesAndNotFound) {
  FakeService svc;
  svc.on("/api/v1/locations/suggest", [](const kt::Recorded& r) {
    if (r.query.find("q=%E6%B8%8B%E8%B0%B7") != std::string::npos) {
      return kt::JSON(R"({"stations": [{"id": "s1", "name": "渋谷", "kind": "station", "feedId": "f1"}]})");
    }
    return kt::JSON(R"({"stations": []})");
  });
  auto c = kivuro::NewClient(svc.baseURL());

  auto one = c.ResolveStation(bg, "geo:35.6,139.7");
  EXPECT_EQ(one.ID + "|" + one.Name + "|" + text(one.err), "geo:35.6,139.7|geo:35.6,139.7|<none>");
  EXPECT_EQ(svc.requests().size(), 0u);

  one = c.ResolveStation(bg, "渋谷");
  EXPECT_EQ(one.ID + "|" + one.Name + "|" + text(one.err), "s1|渋谷|<none>");
  EXPECT_EQ(svc.requests().back().query, "limit=1&q=%E6%B8%8B%E8%B0%B7");

  // The full-width colon is another character with other bytes, so it does not mark an id.
  one = c.ResolveStation(bg, "無い駅：");  // a full-width colon is looked up
  EXPECT_EQ(one.ID + "|" + one.Name + "|" + text(one.err), "||駅が見つかりません: 無い駅：");

  const auto n = svc.requests().size();
  auto pair = c.ResolveStationPair(bg, "無い", "渋谷");
  EXPECT_EQ(text(pair.err), "駅が見つかりません: 無い");
  // An unknown first place ends the pair at once: one request, and the second place is not looked
  // up.
  EXPECT_EQ(svc.requests().size(), n + 1);
  pair = c.ResolveStationPair(bg, "渋谷", "無い");
  EXPECT_EQ(text(pair.err), "駅が見つかりません: 無い");
  // The first place was found here, but a failed pair gives back neither station, so a caller
  // cannot use half a result.
  EXPECT_EQ(pair.From.ID + pair.To.ID, "");
  // This pair needed two lookups, which with the one above makes n + 3.
  EXPECT_EQ(svc.requests().size(), n + 3);
  EXPECT_EQ(svc.requests().back().query, "limit=10&q=%E7%84%A1%E3%81%84");

  pair = c.ResolveStationPair(bg, "geo:1,2", "a:b");
  EXPECT_EQ(pair.From.ID + "|" + pair.To.ID + "|" + text(pair.err), "geo:1,2|a:b|<none>");
  EXPECT_EQ(svc.requests().size(), n + 3);
}

}  // namespace
