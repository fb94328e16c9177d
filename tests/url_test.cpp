// The URL reader that the client and the proxy rules share: resolution by
// RFC 3986 section 5 (its own examples), the faults a request URL is refused
// for, escaping, passwords hidden in error texts, and the one test of
// whether a host is this machine.
#include <gtest/gtest.h>

#include "http/url.hpp"

namespace {

TEST(URL, ResolvesAsRFC3986Section5Examples) {
  const std::string base = "http://a/b/c/d;p?q";
  const struct {
    std::string ref, want;
  } cases[] = {
      {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
      {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
      {"../../g", "http://a/g"}, {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"}, {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::ResolveReference(http::ParseURL(base), http::ParseURL(c.ref)).Text(), c.want) << c.ref;
  }
  // A base that carried a fragment: the query of the reference is kept.
  EXPECT_EQ(http::ResolveReference(http::ParseURL("http://h/a#f"), http::ParseURL("?hop=2")).Text(), "http://h/a?hop=2");
}

TEST(URL, RequestFaults) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"http://127.0.0.1:9/x", ""},
      {"HTTPS://h", ""},
      {"http://u:p@h:1/", ""},
      {"http:/127.0.0.1:9/x", "http: no Host in request URL"},
      {"http:///h/x", "http: no Host in request URL"},
      {"http://:80/x", "http: no Host in request URL"},
      {"http://u@/x", "http: no Host in request URL"},
      {"/api/v1", "unsupported protocol scheme \"\""},
      {"127.0.0.1:1/api", "unsupported protocol scheme \"\""},
      {"FTP://h/", "unsupported protocol scheme \"ftp\""},
      {"", "unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::RequestURLFault(http::ParseURL(c.url)), c.want) << c.url;
}

TEST(URL, HostAsLibcurlReadsIt) {
  const struct {
    std::string url, hostPort, host;
  } cases[] = {
      {"http://h:8/x", "h:8", "h"},
      {"http://u:p@h/x", "h", "h"},
      {"http://a@b@c/", "b@c", "b@c"},  // the user part ends at the first "@"
      {"http://[::1]:9/", "[::1]:9", "::1"},
      {"http://h?x@y/", "h", "h"},
      {"http://h#x@y/", "h", "h"},
  };
  for (const auto& c : cases) {
    const http::URL u = http::ParseURL(c.url);
    EXPECT_EQ(std::string(u.HostPort()) + "|" + std::string(u.Host()), c.hostPort + "|" + c.host) << c.url;
  }
}

TEST(Host, LoopbackIsAnAddressOrExactlyLocalhost) {
  const struct {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"127.1", true},
      {"0x7f000001", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::FFFF:7f00:2", true},
      // Names that start like loopback are names, which DNS may point anywhere.
      {"127.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"evil.localhost", false},
      {"localhost.", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"::ffff:128.0.0.1", false},
      {"::127.0.0.1", false},
      {"[::1]", false},  // brackets belong to the URL, not the host
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::IsLoopback(c.host), c.loopback) << c.host;
}

TEST(Host, SplitsAHostHeader) {
  const struct {
    std::string text, expected;  // "host|port", "-" for no port, "invalid"
  } cases[] = {
      {"localhost:8080", "localhost|8080"},
      {"127.0.0.1", "127.0.0.1|-"},
      {"[::1]:80", "::1|80"},
      {"[::1]", "::1|-"},
      {"[::1", "invalid"},
      {"[::1]x", "invalid"},
      {"h:", "invalid"},
      {"h:+80", "invalid"},
      {"h:80abc", "invalid"},
      {"h:65536", "invalid"},
      {"::1", "invalid"},
  };
  for (const auto& c : cases) {
    const auto hp = http::SplitHostPort(c.text);
    const std::string got =
        hp ? hp->host + "|" + (hp->port ? std::to_string(*hp->port) : std::string("-")) : std::string("invalid");
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(URL, EscapesWhatARequestLineMustNotCarry) {
  EXPECT_EQ(http::EscapeUnsafe("/a\\b c\t\x7f\"<>^`{|}%41~!$&'()*+,;=:@/?"),
            "/a%5Cb%20c%09%7F%22%3C%3E%5E%60%7B%7C%7D%41~!$&'()*+,;=:@/?");
  EXPECT_EQ(http::EscapeUnsafe("渋"), "%E6%B8%8B");
}

TEST(URL, PasswordsAreHidden) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"http://u:s3cret@127.0.0.1:9/x?q#f", "http://u:***@127.0.0.1:9/x?q#f"},
      {"http://u:@h/", "http://u:***@h/"},
      {"http://u@h/", "http://u@h/"},
      {"http://h/x?u:p@q", "http://h/x?u:p@q"},
      {"http://u:p@ss@h/", "http://u:***@h/"},     // all of it, whatever reads the host
      {"http://u:p:q@h:1/", "http://u:***@h:1/"},
      {"//u:p@h/x", "//u:***@h/x"},
      {"http:/u:p@h/", "http:/u:***@h/"},         // one slash: some readers still see a password
      {"http:///u:p@h/", "http:///u:***@h/"},
      {"h:p@x", "h:p@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::Redacted(c.url), c.want) << c.url;
}

}  // namespace
