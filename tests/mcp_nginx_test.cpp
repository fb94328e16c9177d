// Three kivuro-mcp instances behind nginx, configured by the shipped
// packaging/nginx/kivuro-mcp.conf with only its ports changed: a client's
// session is spread over the three, and with nginx keeping its connections
// to them, a client whose refused bodies are requests of their own never
// puts an answer in another client's place; an instance stopped mid-run,
// and requests that come as the instances close idle connections, lose
// nothing. Exits 77 (skipped) where nginx is not installed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/mcp_child.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string nginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// A port free on 127.0.0.1 when asked.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

std::string ping(long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(long id) { return R"(200 {"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// A call that waits for the service, and its answer.
std::string call(long id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"suggest_stations","arguments":{"query":"x"}}})";
}
std::string called(long id) {
  return R"(200 {"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"result":{"content":[{"type":"text","text":""}],"structuredContent":{"stations":[]}}})";
}

class Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivuro-nginx-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Calls that take a while, so that some are in flight at any moment.
    kt::Reply slow = kt::JSON(R"({"stations": []})");
    slow.delay = 20ms;
    svc_.on("/api/v1/locations/suggest", slow);
    // One port for the three instances, on three loopback addresses.
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
      const std::string at = std::string(address) + ":" + std::to_string(port_);
      // Nothing reads their standard error while they serve.
      instances_.push_back(std::make_unique<kt::McpChild>(
          std::vector<std::string>{kt::McpBinary(), "--http", at, "--access-log=false"}, svc_.baseURL()));
      const auto line = instances_.back()->ReadErrLine();
      ASSERT_TRUE(line);
      if (port_ == 0) {
        const std::string prefix = "待ち受けています: http://127.0.0.1:";
        ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
        port_ = std::stoi(line->substr(prefix.size()));
      } else {
        ASSERT_EQ(*line, "待ち受けています: http://" + at + "/mcp");
      }
    }
    front_ = freePort();
    std::string site = readFile(fs::path(KIVURO_SOURCE_DIR) / "packaging/nginx/kivuro-mcp.conf");
    ASSERT_NE(site.find("127.0.0.1:8080"), std::string::npos);
    site = kt::replaceAll(site, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(front_));
    site = kt::replaceAll(site, ":8081", ":" + std::to_string(port_));
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\n"
                                        << "error_log " << d << "/error.log;\n"
                                        << "events { worker_connections 1024; }\nhttp {\n"
                                        << "  log_format upstream '$upstream_addr $status';\n"
                                        << "  access_log " << d << "/access.log upstream;\n"
                                        << "  client_body_temp_path " << d << "/body;\n"
                                        << "  proxy_temp_path " << d << "/proxy;\n"
                                        << site << "}\n";
    const std::string nginx = nginxBinary();
    std::vector<std::string> args{nginx, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&nginx_, nginx.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 100; ++i) {
      const int fd = kt::connectTo("127.0.0.1", front_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "nginx did not start: " << readFile(dir_ / "error.log");
  }

  void TearDown() override {
    if (nginx_ > 0) {
      ::kill(nginx_, SIGTERM);
      ::waitpid(nginx_, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The upstream address of each request that nginx logged.
  std::vector<std::string> upstreams() {
    std::vector<std::string> out;
    std::istringstream log(readFile(dir_ / "access.log"));
    for (std::string line; std::getline(log, line);) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }

  // What count clients at once, each sending `each` calls one after another
  // on its own connection, got that they should not have: every answer
  // lost or wrong, by id. midway runs once about half the calls are
  // answered.
  std::vector<std::string> lost(int count, int each, const std::function<void()>& midway = {}) {
    std::atomic<int> answered{0};
    std::vector<std::vector<std::string>> wrong(count);
    std::vector<std::thread> clients;
    for (int c = 0; c < count; ++c) {
      clients.emplace_back([&, c] {
        const int fd = kt::connectTo("127.0.0.1", front_);
        std::string pending;
        for (int i = 0; i < each; ++i) {
          const long id = 1000L * (c + 1) + i;
          kt::sendAll(fd, post(call(id)));
          const std::string a = kt::readAnswer(fd, pending, 20s);
          if (a != called(id)) wrong[c].push_back(std::to_string(id) + " got " + a);
          ++answered;
        }
        ::close(fd);
      });
    }
    if (midway) {
      while (answered < count * each / 2) std::this_thread::sleep_for(1ms);
      midway();
    }
    for (auto& t : clients) t.join();
    std::vector<std::string> all;
    for (const auto& w : wrong) all.insert(all.end(), w.begin(), w.end());
    return all;
  }

  kt::FakeService svc_;
  fs::path dir_;
  int port_ = 0, front_ = 0;
  pid_t nginx_ = -1;
  std::vector<std::unique_ptr<kt::McpChild>> instances_;
};

TEST_F(Nginx, ASessionIsSpreadOverTheInstances) {
  const int fd = kt::connectTo("127.0.0.1", front_);
  ASSERT_GE(fd, 0);
  std::string pending;
  const auto call = [&](const std::string& body) {
    kt::sendAll(fd, post(body));
    return kt::readAnswer(fd, pending, 10s);
  };
  const std::string init = call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
                                R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(init.rfind(R"(200 {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25")", 0), 0u) << init;
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "202 ");
  const std::string tools = call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_NE(tools.find(R"("name":"suggest_stations")"), std::string::npos) << tools;
  for (int id = 3; id < 9; ++id) EXPECT_EQ(call(ping(id)), pong(id));
  ::close(fd);

  // nginx logs a request after its answer is sent.
  auto seen = upstreams();
  for (int i = 0; i < 40 && seen.size() < 9; ++i) {
    std::this_thread::sleep_for(50ms);
    seen = upstreams();
  }
  EXPECT_EQ(seen.size(), 9u);
  const std::set<std::string> distinct(seen.begin(), seen.end());
  const std::string port = ":" + std::to_string(port_);
  EXPECT_EQ(distinct, (std::set<std::string>{"127.0.0.1" + port, "127.0.0.2" + port, "127.0.0.3" + port}));
}

TEST_F(Nginx, RefusedBodiesNeverAnswerAnotherClient) {
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  // A page's request, refused for its Origin, whose body is a request of
  // its own: whole, which a server that reads it as the next request answers
  // on nginx's kept connection in some other client's place, or cut short,
  // which takes the start of another client's request as its body.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                           "\r\nContent-Type: application/json\r\nContent-Length: ";
  const std::string smuggled[] = {head + std::to_string(ping(-1).size()) + "\r\n\r\n" + ping(-1),
                                  head + "100\r\n\r\n"};
  std::thread attacker([&] {
    for (std::size_t n = 0; !stop; ++n) {
      const int fd = kt::connectTo("127.0.0.1", front_);
      if (fd < 0) break;
      std::string pending;
      for (int i = 0; i < 20 && !stop; ++i) {
        kt::sendAll(fd, post(smuggled[(n + i) % 2], "Origin: https://evil.example\r\n"));
        const std::string a = kt::readAnswer(fd, pending, 10s);
        if (a.rfind("403 ", 0) != 0) break;
        ++refused;
      }
      ::close(fd);
    }
  });
  constexpr int kClients = 12, kEach = 50;
  std::vector<std::vector<std::string>> wrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const int fd = kt::connectTo("127.0.0.1", front_);
      std::string pending;
      for (int i = 0; i < kEach; ++i) {
        const long id = 1000L * (c + 1) + i;
        kt::sendAll(fd, post(ping(id)));
        const std::string a = kt::readAnswer(fd, pending, 10s);
        if (a != pong(id)) wrong[c].push_back(std::to_string(id) + " got " + a);
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  attacker.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(wrong[c], std::vector<std::string>{}) << "client " << c;
  EXPECT_GT(refused.load(), 0);
}

// Another name than the front's reaches no instance: behind nginx, whose
// Host the instances see is its own, that is the Host check.
TEST_F(Nginx, AnotherNameIsRefused) {
  const int fd = kt::connectTo("127.0.0.1", front_);
  std::string pending;
  kt::sendAll(fd, kt::replaceAll(post(ping(1)), "Host: localhost", "Host: evil.example:8080"));
  EXPECT_EQ(kt::readAnswer(fd, pending, 10s).substr(0, 4), "421 ");
  ::close(fd);
}

// An instance that is stopped while calls run answers those and exits;
// what it sends back meanwhile nginx gives to another. No call is lost.
TEST_F(Nginx, AnInstanceStoppedMidRunLosesNothing) {
  EXPECT_EQ(lost(12, 50, [&] { ::kill(instances_[1]->Pid(), SIGTERM); }), std::vector<std::string>{});
  EXPECT_EQ(instances_[1]->Wait(std::chrono::seconds(10)), 0);
}

// Calls that come after an idle while, about when an instance closes the
// connections nginx left idle 5 s before: nginx lets them go first (4 s),
// so none is sent on a connection that is closing. Thirty calls at once
// leave as many connections idle; then a call comes every half
// millisecond from 4.95 s to 5.05 s later, each on a new connection to
// nginx, and each holding its connection to an instance long enough that
// the next takes another of those left idle.
TEST_F(Nginx, CallsAfterAnIdleWhileLoseNothing) {
  const auto ask = [&](long id) {
    const int fd = kt::connectTo("127.0.0.1", front_);
    std::string pending;
    kt::sendAll(fd, post(call(id)));
    const std::string a = kt::readAnswer(fd, pending, 20s);
    ::close(fd);
    return a == called(id) ? std::string() : std::to_string(id) + " got " + a;
  };
  std::vector<std::thread> first;
  for (long id = 0; id < 30; ++id) first.emplace_back([&, id] { EXPECT_EQ(ask(id), ""); });
  for (auto& t : first) t.join();
  const auto idle = std::chrono::steady_clock::now();
  std::vector<std::string> wrong(200);
  std::vector<std::thread> calls;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_until(idle + 4950ms + i * 500us);
    calls.emplace_back([&, i] { wrong[i] = ask(100 + i); });
  }
  for (auto& t : calls) t.join();
  std::erase(wrong, "");
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

}  // namespace

int main(int argc, char** argv) {
  if (nginxBinary().empty()) {
    std::puts("nginx is not installed (Debian package nginx-light): skipped");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
