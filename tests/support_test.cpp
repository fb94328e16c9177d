// The other tests trust these helpers to report exactly what went over the
// wire and out of the child, so their own behaviour is pinned down here.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << kt::Visible(part) << "\" is not in \""
                                       << kt::Visible(text) << "\"";
}

// Sends raw bytes and returns everything the server sends until it closes.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string BodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(FakeService, RecordsRawTargetsOverOneConnection) {
  kt::FakeService svc;
  svc.on("/api/v1/locations/suggest", kt::Handler([](const kt::Recorded& r) {
           return kt::Reply{200, {{"Content-Type", "application/json"}}, "{\"q\":\"" + r.query + "\"}"};
         }));
  httplib::Client cli(svc.baseURL());
  cli.set_url_encode(false);
  cli.set_keep_alive(true);

  struct Case {
    std::string target, path, query;
    bool hasQuery;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/v1/locations/suggest?limit=10&q=%E6%B8%8B", "/api/v1/locations/suggest",
       "limit=10&q=%E6%B8%8B", true, 200, "{\"q\":\"limit=10&q=%E6%B8%8B\"}"},
      {"/api/v1/locations/suggest?", "/api/v1/locations/suggest", "", true, 200, "{\"q\":\"\"}"},
      {"/api/v1/locations/suggest", "/api/v1/locations/suggest", "", false, 200, "{\"q\":\"\"}"},
      {"/api/v1/%6Cocations/suggest", "/api/v1/%6Cocations/suggest", "", false, 404, "no route"},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.target, {{"X-Probe", "one"}, {"x-probe", "two"}});
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(c.status, res->status) << c.target;
    EXPECT_EQ(c.body, res->body) << c.target;
  }

  auto seen = svc.requests();
  std::vector<std::string> targets, sent;
  for (const auto& r : seen) targets.push_back(r.target);
  for (const auto& c : cases) sent.push_back(c.target);
  ASSERT_EQ(sent, targets);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ("GET", seen[i].method);
    EXPECT_EQ(cases[i].path, seen[i].path);
    EXPECT_EQ(cases[i].query, seen[i].query);
    EXPECT_EQ(cases[i].hasQuery, seen[i].hasQuery);
    EXPECT_EQ("one", seen[i].header("x-PROBE"));
    EXPECT_EQ(2, seen[i].count("X-Probe"));
    EXPECT_EQ("", seen[i].header("REMOTE_ADDR"));
    EXPECT_EQ(seen[0].remotePort, seen[i].remotePort);
  }
}

TEST(FakeService, SendsBodiesAsScripted) {
  kt::FakeService svc;
  const std::string json = "{\"name\":\"渋谷\",\"pad\":\"" + std::string(2000, 'x') + "\"}";
  svc.on("/plain", kt::Reply{200, {{"Content-Type", "application/json"}}, json});
  svc.on("/gzip", kt::Reply{200, {{"Content-Type", "application/json"}}, json, true});
  httplib::Client cli(svc.baseURL());

  struct Case {
    std::string path, encoding;
  };
  for (const auto& c : {Case{"/plain", ""}, Case{"/gzip", "gzip"}}) {
    // Offering compression must not make the server compress on its own.
    auto res = cli.Get(c.path, {{"Accept-Encoding", "gzip, deflate, br"}});
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(c.encoding, res->get_header_value("Content-Encoding")) << c.path;
    EXPECT_EQ(json, res->body) << c.path;
  }
}

TEST(FakeService, StreamsAndCutsBodies) {
  struct Case {
    const char* name;
    kt::Reply reply;
    std::string head, body;
  };
  auto reply = [](std::size_t chunk, long long closeAfter) {
    kt::Reply r{200, {{"Content-Type", "text/plain"}}, "0123456789"};
    r.chunkSize = chunk;
    r.chunkDelay = 5ms;
    r.closeAfter = closeAfter;
    return r;
  };
  const Case cases[] = {
      {"whole", reply(0, -1), "Content-Length: 10\r\n", "0123456789"},
      {"cut", reply(0, 4), "Content-Length: 10\r\n", "0123"},
      {"cut before any byte", reply(0, 0), "Content-Length: 10\r\n", ""},
      {"chunked", reply(4, -1), "Transfer-Encoding: chunked\r\n", "4\r\n0123\r\n4\r\n4567\r\n2\r\n89\r\n0\r\n\r\n"},
      {"chunked cut", reply(3, 5), "Transfer-Encoding: chunked\r\n", "3\r\n012\r\n2\r\n34\r\n"},
  };
  for (const auto& c : cases) {
    kt::FakeService svc;
    svc.on("/s", c.reply);
    std::string got = Exchange(svc.port(), Get("/s"));
    EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << c.name;
    EXPECT_TRUE(Contains(got, c.head)) << c.name;
    EXPECT_EQ(c.body, BodyOf(got)) << c.name;
  }
}

TEST(FakeService, GateHoldsTheReplyWhereScripted) {
  struct Case {
    const char* name;
    long long gateAt;
    std::string body;  // a gate inside the body makes it chunked and ends a chunk
  };
  const Case cases[] = {
      {"before the head", -1, "0123456789"},
      {"inside the body", 4, "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    kt::FakeService svc;
    kt::Reply r{200, {{"Content-Type", "text/plain"}}, "0123456789"};
    r.gate = std::make_shared<kt::Gate>();
    r.gateAt = c.gateAt;
    svc.on("/held", r);
    std::string got;
    std::thread client([&] { got = Exchange(svc.port(), Get("/held")); });
    r.gate->WaitReached();
    EXPECT_EQ(svc.requests().size(), 1u) << c.name;
    r.gate->Open();
    client.join();
    EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << c.name;
    EXPECT_EQ(c.body, BodyOf(got)) << c.name;
  }
}

// Each reply is paused for good: the server can only stop at all by not
// waiting for the pause to end.
TEST(FakeService, StopsWhileReplyIsPaused) {
  kt::Reply slow{200, {}, "abc"};
  slow.delay = std::chrono::hours(24);
  kt::Reply trickle{200, {}, "abc"};
  trickle.chunkSize = 1;
  trickle.chunkDelay = std::chrono::hours(24);
  kt::Reply heldHead{200, {}, "abc"};
  heldHead.gate = std::make_shared<kt::Gate>();
  kt::Reply heldBody = heldHead;
  heldBody.gate = std::make_shared<kt::Gate>();
  heldBody.gateAt = 1;
  for (const auto& reply : {slow, trickle, heldHead, heldBody}) {
    auto svc = std::make_unique<kt::FakeService>();
    svc->on("/slow", reply);
    std::thread client([port = svc->port()] { Exchange(port, Get("/slow")); });
    if (reply.gate) {
      reply.gate->WaitReached();
    } else {
      while (svc->requests().empty()) std::this_thread::sleep_for(5ms);
    }
    svc.reset();
    client.join();
  }
}

TEST(FakeService, ServesHttpsForTheCertifiedHostOnly) {
  struct Case {
    std::string certHost;
    bool trusted;
  };
  for (const auto& c : {Case{"127.0.0.1", true}, Case{"localhost", false}}) {
    kt::TlsFiles tls = kt::MakeTlsFiles(c.certHost);
    kt::FakeService svc(tls);
    svc.on("/x", kt::Reply{200, {{"Content-Type", "text/plain"}}, "secure"});
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(svc.port()), svc.baseURL());
    httplib::SSLClient cli("127.0.0.1", svc.port());
    cli.set_ca_cert_path(tls.caCert);
    cli.enable_server_certificate_verification(true);
    auto res = cli.Get("/x");
    EXPECT_EQ(c.trusted, static_cast<bool>(res)) << c.certHost;
    if (res) {
      EXPECT_EQ("secure", res->body);
    }
  }
}

TEST(RawServer, SendsItsBytesAndRecordsTheHead) {
  const std::string response = "HTTP/1.1 418 Short And Stout\r\nContent-Length: 9\r\n\r\nhalf";
  kt::RawServer raw(response);
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(raw.port()), raw.baseURL());
  EXPECT_EQ(response, Exchange(raw.port(), Get("/teapot?x=1")));
  EXPECT_EQ(std::vector<std::string>{Get("/teapot?x=1")}, raw.heads());
}

TEST(Process, CapturesStreamsAndStatus) {
  auto run = kt::RunProgram({"/bin/sh", "-c", "printf a; printf b >&2; exit 3"});
  EXPECT_TRUE(kt::Matches(run, "a", "b", 3));

  const std::string big(1 << 20, '\0');
  run = kt::RunProgram({"/bin/sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"});
  EXPECT_TRUE(run.out == big && run.err == big && run.status == 0);

  run = kt::RunProgram({"/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(-1, run.status);
  EXPECT_EQ(SIGTERM, run.signal);
}

TEST(Process, StdoutModes) {
  struct Case {
    kt::RunOptions::Stdout mode;
    std::string out, err;
  };
  const Case cases[] = {
      {kt::RunOptions::Stdout::Capture, "x", "wrote\n"},
      {kt::RunOptions::Stdout::DevFull, "", "failed\n"},
      {kt::RunOptions::Stdout::Closed, "", "failed\n"},
  };
  for (const auto& c : cases) {
    kt::RunOptions opts;
    opts.stdoutMode = c.mode;
    auto run = kt::RunProgram(
        {"/bin/sh", "-c", "if printf x 2>/dev/null; then echo wrote >&2; else echo failed >&2; fi"}, opts);
    EXPECT_TRUE(kt::Matches(run, c.out, c.err, 0)) << static_cast<int>(c.mode);
  }
}

TEST(Process, ChildEnvironmentIsControlled) {
  ::setenv("KIVURO_API_BASE_URL", "http://parent.invalid", 1);
  ::setenv("HTTPS_PROXY", "http://proxy.invalid", 1);
  ::setenv("KT_GONE", "parent", 1);
  ::setenv("KT_KEPT", "parent", 1);
  const std::vector<std::string> show = {
      "/bin/sh", "-c",
      "echo \"${KIVURO_API_BASE_URL-none} ${HTTPS_PROXY-none} ${KT_GONE-none} ${KT_KEPT-none} ${KT_SET-none}\""};

  EXPECT_TRUE(kt::Matches(kt::RunProgram(show, {.unset = {"KT_GONE"}}), "none none none parent none\n", "", 0));
  EXPECT_TRUE(kt::Matches(
      kt::RunProgram(show, {.env = {{"KIVURO_API_BASE_URL", "http://fake"}, {"KT_SET", "child"}}}),
      "http://fake none parent parent child\n", "", 0));

  for (const char* name : {"KIVURO_API_BASE_URL", "HTTPS_PROXY", "KT_GONE", "KT_KEPT"}) ::unsetenv(name);
}

TEST(Process, KivuroBinaryAndWrapperComeFromTheEnvironment) {
  ::setenv("KIVURO_TEST_BINARY", "/bin/echo", 1);
  ::setenv("KIVURO_TEST_WRAPPER", "/usr/bin/env  KT_W=1", 1);
  EXPECT_EQ("/bin/echo", kt::KivuroBinary());
  EXPECT_TRUE(kt::Matches(kt::RunKivuro({"a b", "c"}), "a b c\n", "", 0));
  ::unsetenv("KIVURO_TEST_BINARY");
  ::unsetenv("KIVURO_TEST_WRAPPER");
}

// The child never ends by itself, and its own child holds the output open:
// the run can only return by killing the whole process group.
TEST(Process, TimeoutKillsAndFails) {
  ::testing::TestPartResultArray failures;
  kt::Run run;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    run = kt::RunProgram({"/bin/sh", "-c", "printf started >&2; sleep infinity; :"}, {.timeout = 300ms});
  }
  ASSERT_GE(failures.size(), 1);
  EXPECT_TRUE(Contains(failures.GetTestPartResult(0).message(), "timed out"));
  EXPECT_EQ(SIGKILL, run.signal);
  EXPECT_EQ("started", run.err);
}

TEST(Process, MismatchShowsEscapedBytes) {
  auto result = kt::Matches(kt::Run{"a\tb\n渋\x01\n", "", 0, 0}, "a b\n", "", 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Contains(result.message(), "\"a\\tb\\n\""));
  EXPECT_TRUE(Contains(result.message(), "\"渋\\x01\\n\""));
  EXPECT_TRUE(Contains(result.message(), "expected 1, actual 0"));
  EXPECT_TRUE(kt::Matches(kt::Run{"a\n", "e", 2, 0}, "a\n", "e", 2));
}

}  // namespace
