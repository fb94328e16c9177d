#include "proxy_table.hpp"

#include <optional>

#include "http/proxy.hpp"

namespace kt {

namespace {

constexpr const char* kHttps = "https://kivuro.test/api/v1/locations/suggest?q=x";
constexpr const char* kHttp = "http://kivuro.test/api/v1/locations/suggest?q=x";
constexpr const char* kCgiError =
    "error: HTTP_PROXY is not used while REQUEST_METHOD is set: in a CGI program a request header can set it";
constexpr const char* kBadScheme =
    "error: cannot use the proxy in HTTPS_PROXY: its scheme is none of http, https, socks5 and socks5h";
constexpr const char* kBadHostPort = "error: cannot use the proxy in HTTPS_PROXY: its host or port is not valid";

}  // namespace

const std::vector<ProxyCase>& ProxyCases() {
  static const std::vector<ProxyCase> cases{
      // Which variable: by the URL's scheme, upper case first, ALL_PROXY never.
      {kHttps, {}, "direct"},
      {kHttps, {{"HTTPS_PROXY", "http://upper.corp:3128"}}, "http://upper.corp:3128"},
      {kHttps, {{"https_proxy", "http://lower.corp:3128"}}, "http://lower.corp:3128"},
      {kHttps, {{"HTTPS_PROXY", "http://upper.corp:3128"}, {"https_proxy", "http://lower.corp:3128"}},
       "http://upper.corp:3128"},
      {kHttps, {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower.corp:3128"}}, "http://lower.corp:3128"},
      {kHttps, {{"HTTPS_PROXY", "  "}, {"https_proxy", "http://lower.corp:3128"}}, "http://lower.corp:3128"},
      {kHttp, {{"HTTP_PROXY", "http://upper.corp:3128"}}, "http://upper.corp:3128"},
      {kHttp, {{"http_proxy", "http://lower.corp:3128"}}, "http://lower.corp:3128"},
      {kHttp, {{"HTTP_PROXY", "http://upper.corp:3128"}, {"http_proxy", "http://lower.corp:3128"}},
       "http://upper.corp:3128"},
      {kHttps, {{"HTTP_PROXY", "http://upper.corp:3128"}, {"http_proxy", "http://lower.corp:3128"}}, "direct"},
      {kHttp, {{"HTTPS_PROXY", "http://upper.corp:3128"}, {"https_proxy", "http://lower.corp:3128"}}, "direct"},
      {kHttps, {{"ALL_PROXY", "socks5://all.corp"}, {"all_proxy", "socks5://all.corp"}}, "direct"},
      {kHttp, {{"ALL_PROXY", "socks5://all.corp"}, {"all_proxy", "socks5://all.corp"}}, "direct"},

      // A CGI program: HTTP_PROXY may come from a request header.
      {kHttp, {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://upper.corp:3128"}}, kCgiError},
      {kHttp,
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://upper.corp:3128"}, {"http_proxy", "http://lower.corp:3128"}},
       kCgiError},
      {kHttp, {{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://lower.corp:3128"}}, "http://lower.corp:3128"},
      {kHttps, {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://upper.corp:3128"}}, "http://upper.corp:3128"},
      {kHttp, {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://upper.corp:3128"}, {"NO_PROXY", "kivuro.test"}},
       "direct"},
      {"http://localhost:8080/", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://upper.corp:3128"}}, "direct"},

      // Values: a URL or host[:port], the scheme's default port.
      {kHttps, {{"HTTPS_PROXY", "proxy.corp"}}, "http://proxy.corp:80"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:3128"}}, "http://proxy.corp:3128"},
      {kHttps, {{"HTTPS_PROXY", "http://proxy.corp"}}, "http://proxy.corp:80"},
      {kHttps, {{"HTTPS_PROXY", "https://proxy.corp"}}, "https://proxy.corp:443"},
      {kHttps, {{"HTTPS_PROXY", "socks5://proxy.corp"}}, "socks5h://proxy.corp:1080"},
      {kHttps, {{"HTTPS_PROXY", "socks5h://proxy.corp:9050"}}, "socks5h://proxy.corp:9050"},
      {kHttps, {{"HTTPS_PROXY", " HTTP://Proxy.Corp:8080/ "}}, "http://proxy.corp:8080"},
      {kHttps, {{"HTTPS_PROXY", "[::1]:3128"}}, "http://[::1]:3128"},
      {kHttps, {{"HTTPS_PROXY", "https://[fd00::7]"}}, "https://[fd00::7]:443"},
      {kHttps, {{"HTTPS_PROXY", "10.0.0.1:3128"}}, "http://10.0.0.1:3128"},
      {kHttps, {{"HTTPS_PROXY", "http://user:p%40ss%3Aword@proxy.corp:3128"}},
       "http://proxy.corp:3128 as user:p@ss:word"},
      {kHttps, {{"HTTPS_PROXY", "http://us%20er:pa@ss/wd@proxy.corp"}}, "http://proxy.corp:80 as us er:pa@ss/wd"},
      {kHttps, {{"HTTPS_PROXY", "user@proxy.corp:3128"}}, "http://proxy.corp:3128 as user:"},
      {kHttps, {{"HTTPS_PROXY", "socks5://u:p@proxy.corp"}}, "socks5h://proxy.corp:1080 as u:p"},

      // A value that cannot be read fails the request; it never goes direct,
      // and the error holds nothing of the value.
      {kHttps, {{"HTTPS_PROXY", "socks4://proxy.corp"}}, kBadScheme},
      {kHttps, {{"HTTPS_PROXY", "ftp://user:secret@proxy.corp"}}, kBadScheme},
      {kHttps, {{"HTTPS_PROXY", "http://proxy.corp:abc"}}, kBadHostPort},
      {kHttps, {{"HTTPS_PROXY", "http://proxy.corp:0"}}, kBadHostPort},
      {kHttps, {{"HTTPS_PROXY", "http://proxy.corp:65536"}}, kBadHostPort},
      {kHttps, {{"HTTPS_PROXY", "http://proxy corp"}}, kBadHostPort},
      {kHttps, {{"HTTPS_PROXY", "http://[::1"}}, kBadHostPort},
      {kHttps, {{"HTTPS_PROXY", "http://[proxy.corp]:3128"}}, kBadHostPort},
      {kHttps, {{"HTTPS_PROXY", "http://user:secret@proxy.corp:secret"}}, kBadHostPort},
      {kHttps, {{"HTTPS_PROXY", "http://proxy.corp/path"}},
       "error: cannot use the proxy in HTTPS_PROXY: it has a path, query or fragment"},
      {kHttps, {{"HTTPS_PROXY", "http://proxy.corp?x"}},
       "error: cannot use the proxy in HTTPS_PROXY: it has a path, query or fragment"},
      {kHttps, {{"HTTPS_PROXY", "http://"}}, "error: cannot use the proxy in HTTPS_PROXY: it names no host"},
      {kHttps, {{"HTTPS_PROXY", ":3128"}}, "error: cannot use the proxy in HTTPS_PROXY: it names no host"},
      {kHttps, {{"HTTPS_PROXY", "http://user:secret@"}}, "error: cannot use the proxy in HTTPS_PROXY: it names no host"},
      {kHttps, {{"HTTPS_PROXY", "http://user:se%zzret@proxy.corp"}},
       "error: cannot use the proxy in HTTPS_PROXY: its user name or password has an invalid percent-escape"},
      {kHttps, {{"HTTPS_PROXY", "http://user:secret%4@proxy.corp"}},
       "error: cannot use the proxy in HTTPS_PROXY: its user name or password has an invalid percent-escape"},
      {kHttp, {{"http_proxy", "socks4://proxy.corp"}},
       "error: cannot use the proxy in http_proxy: its scheme is none of http, https, socks5 and socks5h"},
      {kHttps, {{"HTTPS_PROXY", "socks4://proxy.corp"}, {"https_proxy", "http://lower.corp"}}, kBadScheme},

      // The request's host, where a proxy is set: one that cannot be read
      // fails rather than guessing; the user part is not the host.
      {"http://kivuro test/", {{"HTTP_PROXY", "http://upper.corp:3128"}},
       "error: cannot choose a proxy: the URL's host is not valid"},
      {"http://kivuro test/", {}, "direct"},
      {"https://kivuro.test@elsewhere.example/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test"}},
       "http://proxy.corp:1"},
      {"https://user:pw@kivuro.test/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test"}}, "direct"},

      // Loopback never goes through a proxy, however it is written; a broken
      // value does not matter where no proxy is used.
      {"http://localhost:8080/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"https://LocalHost./", {{"HTTPS_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://127.0.0.1:1234/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://127.255.0.9/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://127.1/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://0x7f000001/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://0177.0.0.1/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://[::1]:8080/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://[0:0:0:0:0:0:0:1]/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://[::ffff:127.0.0.1]/", {{"HTTP_PROXY", "proxy.corp:1"}}, "direct"},
      {"http://[::ffff:128.0.0.1]/", {{"HTTP_PROXY", "proxy.corp:1"}}, "http://proxy.corp:1"},
      {"http://127.evil.example/", {{"HTTP_PROXY", "proxy.corp:1"}}, "http://proxy.corp:1"},
      {"http://127.0.0.1/", {{"HTTP_PROXY", "socks4://proxy.corp"}}, "direct"},
      {"http://128.0.0.1/", {{"HTTP_PROXY", "proxy.corp:1"}}, "http://proxy.corp:1"},
      {"http://[::2]/", {{"HTTP_PROXY", "proxy.corp:1"}}, "http://proxy.corp:1"},
      {"http://localhost.kivuro.test/", {{"HTTP_PROXY", "proxy.corp:1"}}, "http://proxy.corp:1"},
      {"http://kivuro.localhost/", {{"HTTP_PROXY", "proxy.corp:1"}}, "http://proxy.corp:1"},

      // NO_PROXY: "*" for everything.
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "*"}}, "direct"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "other.example, *"}}, "direct"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "*example"}}, "http://proxy.corp:1"},
      // A name: itself and its subdomains, never a longer name.
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test"}}, "direct"},
      {"https://api.kivuro.test/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test"}}, "direct"},
      {"https://notkivuro.test/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test"}}, "http://proxy.corp:1"},
      {"https://kivuro.test.example/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test"}},
       "http://proxy.corp:1"},
      {"https://kivuro.test./", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test"}}, "direct"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test."}}, "direct"},
      // A leading "." or "*.": subdomains only.
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", ".kivuro.test"}}, "http://proxy.corp:1"},
      {"https://api.kivuro.test/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", ".kivuro.test"}}, "direct"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "*.kivuro.test"}}, "http://proxy.corp:1"},
      {"https://a.b.kivuro.test/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "*.kivuro.test"}}, "direct"},
      {"https://a.b.kivuro.test/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "*.test"}}, "direct"},
      // Case, spaces and empty entries.
      {"https://Api.KIVURO.test/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "KIVURO.Test"}}, "direct"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", " other.example ,, \tkivuro.test , "}}, "direct"},
      // A port: only that one, the scheme's default counting.
      {"https://kivuro.test:8443/", {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test:8443"}}, "direct"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test:8443"}}, "http://proxy.corp:1"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test:443"}}, "direct"},
      {kHttp, {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "kivuro.test:443"}}, "http://proxy.corp:1"},
      {kHttp, {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", ".test:80"}}, "direct"},
      {"http://10.1.2.3:8080/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "10.1.2.3:8080"}}, "direct"},
      {"http://[fd00::1]:8080/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "[fd00::1]:8080"}}, "direct"},
      {"http://[fd00::1]/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "[fd00::1]:8080"}}, "http://proxy.corp:1"},
      // Addresses and ranges match addresses, not names.
      {"http://10.1.2.3/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "10.1.2.3"}}, "direct"},
      {"http://10.1.2.4/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "10.1.2.3"}}, "http://proxy.corp:1"},
      {"http://10.200.1.1/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "direct"},
      {"http://11.0.0.1/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://proxy.corp:1"},
      {"http://192.168.5.200/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "192.168.5.128/25"}}, "direct"},
      {"http://192.168.5.100/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "192.168.5.128/25"}},
       "http://proxy.corp:1"},
      {"http://10.0.0.1/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "10.0.1"}}, "http://proxy.corp:1"},
      {kHttp, {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://proxy.corp:1"},
      {"http://[fd12:3456::1]/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "fd00::/8"}}, "direct"},
      {"http://[fe80::1]/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "fd00::/8"}}, "http://proxy.corp:1"},
      {"http://[fd00::1]/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "FD00:0::1"}}, "direct"},
      {"http://[::ffff:10.1.2.3]/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "::ffff:10.0.0.0/104"}}, "direct"},
      // Entries that make no sense match nothing.
      {"http://10.1.1.1/", {{"HTTP_PROXY", "proxy.corp:1"}, {"NO_PROXY", "10.0.0.0/99, 10.1.1.1:abc"}},
       "http://proxy.corp:1"},
      // Upper case first, lower case when it is unset or empty.
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"no_proxy", "kivuro.test"}}, "direct"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", "other.example"}, {"no_proxy", "kivuro.test"}},
       "http://proxy.corp:1"},
      {kHttps, {{"HTTPS_PROXY", "proxy.corp:1"}, {"NO_PROXY", ""}, {"no_proxy", "kivuro.test"}}, "direct"},
      // A bypassed host never reads the proxy value.
      {kHttps, {{"HTTPS_PROXY", "socks4://proxy.corp"}, {"NO_PROXY", "kivuro.test"}}, "direct"},
  };
  return cases;
}

std::string ProxyOutcome(const ProxyCase& row) {
  const http::Getenv env = [&row](const char* name) {
    for (const auto& [k, v] : row.env) {
      if (std::string(k) == name) return std::string(v);
    }
    return std::string();
  };
  std::optional<http::Proxy> proxy;
  if (auto err = http::ChooseProxy(row.url, env, proxy)) return "error: " + err.text();
  if (!proxy) return "direct";
  std::string s = proxy->Address();
  if (proxy->credentials) s += " as " + proxy->user + ":" + proxy->password;
  return s;
}

std::string DescribeProxyCase(const ProxyCase& row, const std::string& got) {
  std::string s = row.url;
  for (const auto& [k, v] : row.env) s += std::string(" ") + k + "=\"" + v + "\"";
  s += "\n  want: " + std::string(row.want) + "\n  got:  " + got;
  return s;
}

}  // namespace kt
