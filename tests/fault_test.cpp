// Faults of the network, the service and the output: each ends with a clear
// error line and status 1 (or quietly, where nothing is wrong for the user),
// and none hangs or crashes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/fake_service.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using kt::FakeService;
using kt::Reply;

kt::Run suggest(const std::string& base, std::map<std::string, std::string> env = {}) {
  kt::RunOptions o;
  o.env = std::move(env);
  o.env["KIVURO_API_BASE_URL"] = base;
  return kt::RunKivuro({"suggest", "x"}, o);
}

// Runs kivuro under GNU time and returns its peak resident set in KiB. The
// test process is large (it holds the bodies it serves) and a child spawned
// from it inherits that peak; the grandchild that time starts does not.
long peakKiB(const std::vector<std::string>& args, const std::string& base, kt::Run& run) {
  kt::RunOptions o;
  o.env["KIVURO_API_BASE_URL"] = base;
  std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", kt::KivuroBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  run = kt::RunProgram(argv, o);
  const auto nl = run.err.find_last_of('\n', run.err.size() - 2);
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  const long kib = std::atol(run.err.c_str() + start);
  run.err.erase(start);
  return kib;
}

// The error line names the request and ends with the transport's words.
void expectTransportError(const kt::Run& run, const std::string& base, const std::string& words) {
  const std::string prefix = "エラー: Get \"" + base + "/api/v1/locations/suggest?limit=10&q=x\": ";
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << kt::Visible(run.err);
  EXPECT_NE(run.err.find(words), std::string::npos) << kt::Visible(run.err);
  EXPECT_EQ(run.err.back(), '\n');
}

TEST(Faults, Transport) {
  const kt::ClosedPort dead;
  const std::string refused = "http://127.0.0.1:" + std::to_string(dead.port());
  expectTransportError(suggest(refused), refused, "Couldn't connect to server");

  FakeService svc;
  Reply cut = kt::JSON(R"({"stations": [{"id": "s1", "name": "渋谷"}, {"id": "s2", "name": "新宿"}]})");
  cut.closeAfter = 20;
  svc.on("/api/v1/locations/suggest", cut);
  expectTransportError(suggest(svc.baseURL()), svc.baseURL(), "transfer closed");

  // A proxy variable that points at a closed port is used, and fails. The
  // service is named, since 127.0.0.1 itself never goes through a proxy.
  const std::string named = "http://kivuro.localhost:" + std::to_string(svc.port());
  expectTransportError(suggest(named, {{"http_proxy", refused}}), named, "connect");
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(Faults, Redirects) {
  FakeService svc;
  Reply loop;
  loop.status = 302;
  loop.headers = {{"Location", "/api/v1/locations/suggest?again"}};
  svc.on("/api/v1/locations/suggest", loop);
  expectTransportError(suggest(svc.baseURL()), svc.baseURL(), "Maximum (10) redirects followed");
  EXPECT_EQ(svc.requests().size(), 11u);

  for (const char* where : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    FakeService other;
    Reply away;
    away.status = 301;
    away.headers = {{"Location", where}};
    other.on("/api/v1/locations/suggest", away);
    expectTransportError(suggest(other.baseURL()), other.baseURL(), "redirect to unsupported protocol scheme");
  }
}

TEST(Faults, CertificateForAnotherHost) {
  const kt::TlsFiles tls = kt::MakeTlsFiles("localhost");
  FakeService svc(tls);
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": []})"));
  // Trusted issuer, but the certificate names localhost, not 127.0.0.1.
  expectTransportError(suggest(svc.baseURL(), {{"SSL_CERT_FILE", tls.caCert}}), svc.baseURL(), "127.0.0.1");
  EXPECT_EQ(svc.requests().size(), 0u);
}

TEST(Faults, TrustWithoutABundleFile) {
  const kt::TlsFiles tls = kt::MakeTlsFiles();
  FakeService svc(tls);
  svc.on("/api/v1/locations/suggest", kt::JSON(R"({"stations": [{"id": "s1", "name": "渋谷"}]})"));
  // With no SSL_CERT_* the system's own store is used, and the test CA is
  // not in it.
  expectTransportError(suggest(svc.baseURL()), svc.baseURL(), "certificate");
  EXPECT_EQ(svc.requests().size(), 0u);

  // A directory as `openssl rehash` leaves it, holding the test CA alone.
  const std::string dir = tls.dir + "/hashed";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(tls.caCert, dir + "/ca.pem", std::filesystem::copy_options::overwrite_existing);
  const kt::Run rehash = kt::RunProgram({"openssl", "rehash", dir});
  ASSERT_EQ(rehash.status, 0) << rehash.err;
  const kt::Run trusted = suggest(svc.baseURL(), {{"SSL_CERT_DIR", dir}});
  EXPECT_EQ(trusted.status, 0) << kt::Visible(trusted.err);
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(Faults, HugeFailureBodyIsReadOnlyTo64KiB) {
  // Served slowly enough that reading all 100 MB would outlast the run's
  // limit: the run ends early only because the rest is never read.
  FakeService svc;
  Reply huge = kt::JSON(std::string(100 << 20, 'x'), 500);
  huge.chunkSize = 1 << 16;
  huge.chunkDelay = std::chrono::milliseconds(20);
  svc.on("/api/v1/locations/suggest", huge);
  kt::RunOptions o;
  o.env["KIVURO_API_BASE_URL"] = svc.baseURL();
  o.timeout = std::chrono::seconds(20);
  const kt::Run run = kt::RunKivuro({"suggest", "x"}, o);
  EXPECT_TRUE(kt::Matches(run, "", "エラー: kivuro api 500 Internal Server Error: " + std::string(65536, 'x') + "\n", 1));
}

TEST(Faults, GzipBombsAreStreamed) {
  // 100 MB of JSON that compresses a thousandfold: decoded as it inflates,
  // never held whole.
  const std::string padding(100 << 20, ' ');
  FakeService svc;
  Reply ok = kt::JSON(kt::Gzip(R"({"pad": ")" + std::string(100 << 20, 'a') + R"(", "stations": [{"id": "s1", "name": "渋谷", "feedName": "f"}]})"));
  ok.headers.emplace_back("Content-Encoding", "gzip");
  svc.on("/api/v1/locations/suggest", ok);
  kt::Run run;
  EXPECT_LT(peakKiB({"suggest", "x"}, svc.baseURL(), run), 64 << 10);
  EXPECT_TRUE(kt::Matches(run, "渋谷\t\tf\n", "", 0));

  Reply bad = kt::JSON(kt::Gzip(padding), 503);
  bad.headers.emplace_back("Content-Encoding", "gzip");
  svc.on("/api/v1/locations/suggest", bad);
  run = suggest(svc.baseURL());
  EXPECT_TRUE(kt::Matches(run, "", "エラー: kivuro api 503 Service Unavailable\n", 1));
}

TEST(Faults, LargeBoardMemoryFollowsTheRecordsNotTheBody) {
  // 200 MB of valid records whose bulk is a field the program ignores.
  const std::string notes(100 << 10, 'n');
  std::string body = R"({"stationId": "a:b", "departures": [)";
  for (int i = 0; i < 2000; ++i) {
    if (i) body += ',';
    body += R"({"routeName": "本線", "mode": "rail", "notes": ")" + notes + R"(", "departureSecs": )" +
            std::to_string(30000 + i) + "}";
  }
  body += "]}";
  FakeService svc;
  // Handed over on the one request, not copied: the test stays quick.
  svc.on("/api/v1/stations/a:b/departures",
         [b = std::make_shared<std::string>(std::move(body))](const kt::Recorded&) {
           Reply r = kt::JSON(std::move(*b));
           r.chunkSize = 1 << 20;
           return r;
         });
  kt::Run run;
  EXPECT_LT(peakKiB({"departures", "a:b", "--limit", "0"}, svc.baseURL(), run), 64 << 10);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2000);
  EXPECT_EQ(run.out.substr(0, 20), "08:20\t電車\t本線\n");
}

TEST(Faults, ClosedPipeEndsQuietly) {
  std::string body = R"({"departures": [)";
  for (int i = 0; i < 50000; ++i) {
    body += std::string(i ? "," : "") + R"({"routeName": "本線", "mode": "rail", "departureSecs": 30600})";
  }
  body += "]}";
  FakeService svc;
  svc.on("/api/v1/stations/a:b/departures", kt::JSON(std::move(body)));
  kt::RunOptions o;
  o.env["KIVURO_API_BASE_URL"] = svc.baseURL();
  const kt::Run run = kt::RunProgram(
      {"/bin/bash", "-c", "set -o pipefail; \"$0\" departures a:b | head -1", kt::KivuroBinary()}, o);
  EXPECT_TRUE(kt::Matches(run, "08:30\t電車\t本線\n", "", 0));
}

// A gzip body: head, then `count` bytes of `fill`, then tail; compressed
// as it is made, so a body that inflates to gigabytes costs little memory
// here.
std::string gzipOfRun(const std::string& head, char fill, std::size_t count, const std::string& tail) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buf[1 << 16];
  const auto feed = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  const std::string block(1 << 20, fill);
  for (std::size_t left = count; left > 0; left -= std::min(left, block.size())) {
    feed(left >= block.size() ? block : block.substr(0, left), Z_NO_FLUSH);
  }
  feed(tail, Z_FINISH);
  deflateEnd(&zs);
  return out;
}

TEST(Faults, OutOfMemoryWhileReadingEndsWithAnErrorLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit on it can apply";
#endif
  // One station name of 512 MiB: a string growing to hold it asks for more
  // than the child may have.
  FakeService svc;
  Reply huge = kt::JSON(gzipOfRun(R"({"stations": [{"id": "s1", "name": ")", 'a', std::size_t{512} << 20, R"("}]})"));
  huge.headers.emplace_back("Content-Encoding", "gzip");
  svc.on("/api/v1/locations/suggest", huge);
  kt::RunOptions o;
  o.env["KIVURO_API_BASE_URL"] = svc.baseURL();
  o.addressSpaceLimit = 384LL << 20;
  const kt::Run run = kt::RunKivuro({"suggest", "x"}, o);
  EXPECT_TRUE(kt::Matches(run, "", "エラー: Get \"" + svc.baseURL() + "/api/v1/locations/suggest?limit=10&q=x\": out of memory\n", 1));
}

TEST(Faults, NonBlockingStdoutIsWaitedFor) {
  // A parent may leave the pipe non-blocking; a reader that falls behind
  // then makes a write fail with EAGAIN, which means "later", not "never".
  std::string body = R"({"stations": [)";
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "駅" + std::to_string(i);
    body += std::string(i ? "," : "") + R"({"id": "s", "name": ")" + name + R"(", "nameKana": "えき", "feedName": "f"})";
    want += name + "\tえき\tf\n";
  }
  body += "]}";
  FakeService svc;
  svc.on("/api/v1/locations/suggest", kt::JSON(std::move(body)));
  kt::RunOptions o;
  o.env["KIVURO_API_BASE_URL"] = svc.baseURL();
  o.stdoutMode = kt::RunOptions::Stdout::NonBlockingSlowReader;
  for (const bool json : {false, true}) {
    std::vector<std::string> args{"suggest", "x", "--limit", "20000"};
    if (json) args.push_back("--json");
    const kt::Run run = kt::RunKivuro(args, o);
    if (json) {
      EXPECT_EQ(run.status, 0) << kt::Visible(run.err);
      EXPECT_EQ(run.err, "");
      EXPECT_GT(run.out.size(), 1u << 20);
      EXPECT_EQ(run.out.substr(run.out.size() - 4), "]\n}\n");
    } else {
      EXPECT_TRUE(kt::Matches(run, want, "", 0));
    }
  }
}

TEST(Faults, NameLookupThatNeverAnswersEndsAtTheTimeLimit) {
  // The resolver asks a DNS server on 127.0.0.1 that reads and never
  // replies, and would wait minutes for it; the run has 15 s. Only this
  // run sees that resolver: a private mount namespace lays the two files
  // over the system's.
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(dns, 0);
  const int on = 1;
  ::setsockopt(dns, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
      << "cannot listen on 127.0.0.1:53 (root needed): " << std::strerror(errno);

  const std::string dir = std::filesystem::temp_directory_path() / ("kivuro-dns-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  std::ofstream(dir + "/nsswitch.conf") << "hosts: dns\n";
  const std::string base = "http://kivuro-never.test:8080";
  kt::RunOptions o;
  o.env["KIVURO_API_BASE_URL"] = base;
  o.timeout = std::chrono::seconds(40);  // a guard only: the run's own limit is 15 s
  const kt::Run run = kt::RunProgram(
      {"unshare", "-m", "sh", "-c",
       "mount --bind \"$0/resolv.conf\" /etc/resolv.conf && mount --bind \"$0/nsswitch.conf\" /etc/nsswitch.conf && "
       "exec \"$1\" suggest x",
       dir, kt::KivuroBinary()},
      o);
  ::close(dns);
  std::filesystem::remove_all(dir);
  expectTransportError(run, base, "Resolving timed out after");
}

}  // namespace
