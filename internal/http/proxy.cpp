/*
 * Picks the proxy for one URL from environment values handed in through a callback, and turns a
 * proxy setting into its parts. The decision runs in a fixed order: the URL is checked, the
 * variable chosen, loopback hosts and exempted ones let through, and only then is the proxy value
 * parsed. The URL's host and the proxy's host go through the same splitter. Nothing is kept
 * between calls, and a failure comes back as an error with no proxy set.
 */
#include "http/proxy.hpp"

#include "http/url.hpp"

#include <cstdint>

namespace http {
namespace {

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 names pass through
// untouched.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares the first `bits` bits, a byte at a time. With 20 bits the masks are 0xFF, 0xFF and
// 0xF0; with 0 every address of the same family matches. The caller must keep `bits` within the
// family's width, 32 or 128, since it decides how many bytes are read.
bool inRange(const IP& ip, const IP& net, int bits) {
  if (ip.v6 != net.v6) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Characters of a host name as libcurl passes them on; bytes of UTF-8 names
// are kept as they are.
bool nameChar(char c) {
  // Plain char may be signed, and a UTF-8 byte would then be negative and fail the comparison with
  // 0x80.
  const auto u = static_cast<unsigned char>(c);
  return isDigit(c) || (lowerChar(c) >= 'a' && lowerChar(c) <= 'z') || c == '-' || c == '.' || c == '_' ||
         u >= 0x80;
}

// Where a request goes: host lower-cased without a final dot, the address
// where the host is one, and the port with the scheme's default filled in.
struct Target {
  std::string host;
  std::optional<IP> ip;
  int port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port". The port is left unset when
// the text has none.
bool splitHostPort(std::string_view s, std::string& host, std::optional<IP>& ip, std::optional<int>& port) {
  std::string_view rest;
  if (s.starts_with("[")) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    ip = ParseIPv6(s.substr(1, close - 1));
    if (!ip) return false;
    // Stored without brackets; Proxy::Address puts them back when it sees a colon.
    host = lower(s.substr(1, close - 1));
    rest = s.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
  } else {
    const auto colon = s.find(':');
    host = lower(s.substr(0, colon));
    if (colon != std::string_view::npos) rest = s.substr(colon);
    if (host.empty()) return false;
    for (char c : host) {
      if (!nameChar(c)) return false;
    }
    // One final dot goes before the address is read and before names are compared, so
    // "example.com." and "example.com" are the same host. A host of "." alone is then empty and
    // refused.
    if (host.back() == '.') host.pop_back();
    if (host.empty()) return false;
    ip = ParseIPv4(host);
  }
  if (!rest.empty()) {
    const auto v = Decimal(rest.substr(1), 65535);
    if (!v || *v == 0) return false;
    port = static_cast<int>(*v);
  }
  return true;
}

// Where the URL goes, with the scheme's port where it names none.
std::optional<Target> targetOf(const URL& url, bool https) {
  Target t;
  std::optional<int> port;
  if (!splitHostPort(url.HostPort(), t.host, t.ip, port)) return std::nullopt;
  t.port = port ? *port : https ? 443 : 80;
  return t;
}

// One NO_PROXY entry, already trimmed and lower-cased.
bool entryMatches(std::string_view e, const Target& t) {
  if (e == "*") return true;
  std::string_view hostPart = e;
  std::string unbracketed;
  std::string_view portText;
  bool hasPort = false;
  if (e.starts_with("[")) {
    // "[v6]", "[v6]:port" or "[v6]/bits"
    const auto close = e.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = e.substr(close + 1);
    if (after.starts_with(":")) {
      hasPort = true;
      portText = after.substr(1);
    } else if (!after.empty() && !after.starts_with("/")) {
      return false;
    }
    // The brackets go but a prefix length stays, so "[fd00::]/8" becomes "fd00::/8" and is read
    // below like an unbracketed entry.
    unbracketed = std::string(e.substr(1, close - 1)) + std::string(after.starts_with("/") ? after : "");
    hostPart = unbracketed;
  } else if (const auto colon = e.find(':');
             colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    // One colon: name or IPv4 with a port. More than one: a bare IPv6.
    hostPart = e.substr(0, colon);
    portText = e.substr(colon + 1);
    hasPort = true;
  }
  // A port narrows the entry: "example.com:8080" does not exempt a request to port 443. The
  // target's port already has the scheme's default, so "example.com:443" covers an https URL that
  // names no port.
  if (hasPort) {
    const auto port = Decimal(portText, 65535);
    if (!port || static_cast<int>(*port) != t.port) return false;
  }

  const auto slash = hostPart.find('/');
  const std::string_view addrText = hostPart.substr(0, slash);
  std::optional<IP> net = ParseDottedQuad(addrText);
  if (!net) net = ParseIPv6(addrText);
  if (net) {
    int bits = net->v6 ? 128 : 32;
    if (slash != std::string_view::npos) {
      const auto b = Decimal(hostPart.substr(slash + 1), static_cast<std::uint32_t>(bits));
      if (!b) return false;
      bits = static_cast<int>(*b);
    }
    return t.ip && inRange(*t.ip, *net, bits);
  }
  if (slash != std::string_view::npos) return false;

  // A name: itself and its subdomains, or with a leading "." or "*." its
  // subdomains only. Never an address written out ("1.10.0.1" is no
  // subdomain of "10.0.1").
  if (t.ip) return false;
  bool subdomainsOnly = false;
  // Only the star is dropped here; the dot left in front makes the next test treat "*.corp"
  // exactly like ".corp".
  if (hostPart.starts_with("*.")) hostPart.remove_prefix(1);
  if (hostPart.starts_with(".")) {
    hostPart.remove_prefix(1);
    subdomainsOnly = true;
  }
  if (hostPart.ends_with(".")) hostPart.remove_suffix(1);
  if (hostPart.empty() || hostPart.find('*') != std::string_view::npos) return false;
  const std::string_view host = t.host;
  if (host == hostPart) return !subdomainsOnly;
  // The character before the suffix must be a dot: "badexample.com" ends with "example.com", but
  // at index 14 - 11 - 1 = 2 it has "d", so it does not match.
  return host.size() > hostPart.size() && host.ends_with(hostPart) && host[host.size() - hostPart.size() - 1] == '.';
}

bool bypassed(std::string_view list, const Target& t) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = lower(trim(list.substr(0, comma)));
    if (!entry.empty() && entryMatches(entry, t)) return true;
    // Must come before the step past the comma: npos + 1 wraps to 0, and the last entry would be
    // read forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// On failure `out` may hold the part decoded so far, so it is of use only when the result is true.
// A "+" stays a plus.
bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = HexDigit(s[i + 1]);
    const int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%40" gives 4 * 16 + 0 = 64, which is "@".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Reads a proxy value. The errors name the variable, never the value.
errors::Error parseProxy(std::string_view value, const char* variable, Proxy& proxy) {
  const auto fail = [&](std::string_view why) {
    return errors::Error::New(std::string("cannot use the proxy in ") + variable + ": " + std::string(why));
  };
  std::string_view rest = value;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(rest.substr(0, sep));
    if (scheme == "http") {
      proxy.kind = Proxy::Kind::Http;
    } else if (scheme == "https") {
      proxy.kind = Proxy::Kind::Https;
    } else if (scheme == "socks5" || scheme == "socks5h") {
      proxy.kind = Proxy::Kind::Socks5;
    } else {
      return fail("its scheme is none of http, https, socks5 and socks5h");
    }
    rest.remove_prefix(sep + 3);
  }
  // The last "@": a password with an unescaped "@" or "/" still reads as
  // the user meant it, since nothing after the host may hold either.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    // The first colon ends the user name, so a password may hold more of them: "u:a:b@proxy" gives
    // user "u" and password "a:b".
    const auto colon = userinfo.find(':');
    if (!percentDecode(userinfo.substr(0, colon), proxy.user) ||
        !percentDecode(colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1),
                       proxy.password)) {
      return fail("its user name or password has an invalid percent-escape");
    }
    proxy.credentials = true;
    rest.remove_prefix(at + 1);
  }
  const auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    return fail("it has a path, query or fragment");
  }
  const std::string_view hostPort = rest.substr(0, end);
  if (hostPort.empty() || hostPort.starts_with(":")) return fail("it names no host");
  std::optional<IP> ip;
  std::optional<int> port;
  if (!splitHostPort(hostPort, proxy.host, ip, port)) return fail("its host or port is not valid");
  proxy.port = port                                  ? *port
               : proxy.kind == Proxy::Kind::Https  ? 443
               : proxy.kind == Proxy::Kind::Socks5 ? 1080
                                                   : 80;
  return {};
}

}  // namespace

std::string Proxy::Address() const {
  std::string s = kind == Kind::Https ? "https://" : kind == Kind::Socks5 ? "socks5h://" : "http://";
  if (host.find(':') != std::string::npos) {
    s += '[' + host + ']';
  } else {
    s += host;
  }
  // The port is always written out, so libcurl's own default proxy port never comes into play.
  s += ':' + std::to_string(port);
  return s;
}

// An empty `proxy` means a direct connection only when no error is returned, so check the error
// first.
errors::Error ChooseProxy(std::string_view url, const Getenv& env, std::optional<Proxy>& proxy) {
  proxy.reset();
  const URL parsed = ParseURL(url);
  if (auto fault = RequestURLFault(parsed); !fault.empty()) return errors::Error::New(std::move(fault));
  const bool https = parsed.Scheme() == "https";

  const char* variable = https ? "HTTPS_PROXY" : "HTTP_PROXY";
  // Trimmed before the test, so a value of blanks alone counts as unset and the lower-case name is
  // tried.
  std::string value(trim(env(variable)));
  if (value.empty()) {
    variable = https ? "https_proxy" : "http_proxy";
    value = trim(env(variable));
  }
  // Returns before the host is split, so the "host is not valid" error below can arise only when a
  // proxy is configured.
  if (value.empty()) return {};

  const std::optional<Target> target = targetOf(parsed, https);
  if (!target) return errors::Error::New("cannot choose a proxy: the URL's host is not valid");
  if (IsLoopback(target->host)) return {};
  std::string noProxy = env("NO_PROXY");
  if (noProxy.empty()) noProxy = env("no_proxy");
  if (bypassed(noProxy, *target)) return {};

  // In a CGI program the request header "Proxy:" arrives as HTTP_PROXY.
  if (!https && std::string_view(variable) == "HTTP_PROXY" && !env("REQUEST_METHOD").empty()) {
    return errors::Error::New(
        "HTTP_PROXY is not used while REQUEST_METHOD is set: in a CGI program a request header can set it");
  }
  // Parsed into a local, so a value that fails halfway never reaches the caller.
  Proxy p;
  if (auto err = parseProxy(value, variable, p)) return err;
  proxy = std::move(p);
  return {};
}

}  // namespace http
