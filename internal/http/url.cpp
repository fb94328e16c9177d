/*
 * Splits URL text into parts, resolves one URL against another, and reads the numeric host forms
 * that decide whether a host is loopback. ParseURL does the cutting; ResolveReference,
 * RequestURLFault and Redacted work on its result, while the URL methods derive host and user
 * information from the stored authority on each call. HexDigit and Decimal sit under the address
 * and port parsers, which report bad text as nullopt. Nothing here keeps state between calls, but
 * several URL methods return views into the object's own strings, so the URL must outlive them.
 */
#include "http/url.hpp"

#include <algorithm>
#include <cstdint>

namespace http {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two characters, not three, so the second slash stays to begin the next segment:
      // "/./b" becomes "/b".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // A ".." drops the last segment already written, with its slash. For "/a/b/../c", out is
      // "/a/b" when "/../c" is reached; it shrinks to "/a" and the result is "/a/c". With nothing
      // left to drop, out just stays empty, so a path cannot climb above its root.
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash travels with its segment. At least one
      // character is consumed each time, even for "//", which keeps the loop finite.
      const auto next = in.find('/', 1);
      const std::string_view segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// RFC 3986 section 5.2.3.
std::string merge(const URL& base, std::string_view path) {
  if (base.hasAuthority && base.path.empty()) return "/" + std::string(path);
  // The reference replaces whatever follows the base's last slash: "/a/b" merged with "c" gives
  // "/a/c".
  const auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  return base.path.substr(0, slash + 1) + std::string(path);
}

}  // namespace

// Callers rely on the negative result to reject a character; ParseIPv4 also compares the value
// with its base, so "8" is refused in an octal part.
int HexDigit(char c) {
  if (isDigit(c)) return c - '0';
  c = lowerChar(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<std::uint32_t> Decimal(std::string_view s, std::uint32_t max) {
  // Ten digits are enough for the largest 32-bit value, and cannot overflow the 64-bit sum.
  // Leading zeros count towards the limit.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<IP> ParseDottedQuad(std::string_view s) {
  IP ip;
  for (int i = 0; i < 4; ++i) {
    const auto dot = s.find('.');
    // The fourth part takes all the remaining text, so a fifth part or a trailing dot reaches
    // Decimal as a non-digit and fails.
    const std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if ((i < 3 && dot == std::string_view::npos) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const auto v = Decimal(part, 255);
    if (!v) return std::nullopt;
    ip.bytes[i] = static_cast<unsigned char>(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return ip;
}

std::optional<IP> ParseIPv4(std::string_view s) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t n = 0;
  while (true) {
    if (n == 4) return std::nullopt;
    const auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    // At most 12 characters keeps v far below 64 bits in every base: "0x" leaves ten hex digits,
    // which is 40 bits. The empty check also refuses a trailing dot, as in "127.1.".
    if (part.empty() || part.size() > 12) return std::nullopt;
    int base = 10;
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
      if (part.empty()) return std::nullopt;
    } else if (part.size() > 1 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
      const int d = HexDigit(c);
      if (d < 0 || d >= base) return std::nullopt;
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
    value |= parts[i] << (8 * (3 - i));
  }
  // The last part may fill the 5 - n bytes the others leave. In "127.1", n is 2, so 127 goes to
  // the top byte and the last part must be below 2^24; the result is 127.0.0.1.
  if (parts[n - 1] >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  value |= parts[n - 1];
  IP ip;
  for (int i = 0; i < 4; ++i) ip.bytes[i] = static_cast<unsigned char>(value >> (8 * (3 - i)));
  return ip;
}

std::optional<IP> ParseIPv6(std::string_view s) {
  IP ip;
  ip.v6 = true;
  int groups = 0;
  int gap = -1;  // the group index where "::" stands
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (groups == 8) return std::nullopt;
    std::size_t j = i;
    while (j < s.size() && HexDigit(s[j]) >= 0) ++j;
    // Decimal digits are hex digits too, so a dotted quad shows itself only when the scan stops at
    // a dot. It is then reread from i to the end of the text, must be the last item, and needs
    // room for two groups.
    if (j < s.size() && s[j] == '.') {
      const auto v4 = ParseDottedQuad(s.substr(i));
      if (!v4 || groups > 6) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip.bytes[2 * groups + k] = v4->bytes[k];
      groups += 2;
      break;
    }
    if (j == i || j - i > 4) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = i; k < j; ++k) v = v * 16 + static_cast<unsigned>(HexDigit(s[k]));
    ip.bytes[2 * groups] = static_cast<unsigned char>(v >> 8);
    ip.bytes[2 * groups + 1] = static_cast<unsigned char>(v);
    ++groups;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    // A second colon here marks the gap, allowed once. Both colons are consumed, so "1::" ends the
    // loop normally, while a single trailing colon as in "1:" is refused.
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = groups;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;
    }
  }
  if (gap < 0) return groups == 8 ? std::optional<IP>(ip) : std::nullopt;
  // The gap must stand for at least one zero group, so eight written groups plus "::" are refused.
  if (groups > 7) return std::nullopt;
  // Move the groups after "::" to the end and zero the gap.
  const int tail = groups - gap;
  // Runs from the last group down because source and target can overlap. For "1::2:3", gap is 1
  // and tail is 2: group 2 moves to 7, then group 1 to 6, and groups 1 to 5 are zeroed below.
  for (int k = tail - 1; k >= 0; --k) {
    ip.bytes[2 * (8 - tail + k)] = ip.bytes[2 * (gap + k)];
    ip.bytes[2 * (8 - tail + k) + 1] = ip.bytes[2 * (gap + k) + 1];
  }
  for (int k = gap; k < 8 - tail; ++k) ip.bytes[2 * k] = ip.bytes[2 * k + 1] = 0;
  return ip;
}

std::optional<IP> AddressOf(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return ParseIPv6(host);
  return ParseIPv4(host);
}

bool IsLoopback(std::string_view host) {
  if (host.size() == 9) {
    std::string name(host);
    for (char& c : name) c = lowerChar(c);
    if (name == "localhost") return true;
  }
  const std::optional<IP> ip = AddressOf(host);
  if (!ip) return false;
  if (!ip->v6) return ip->bytes[0] == 127;
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped address keeps its IPv4 bytes at 12 to 15, so byte 12 is the one that must be
  // 127.
  if (std::equal(kMapped.begin(), kMapped.end(), ip->bytes.begin())) return ip->bytes[12] == 127;
  IP one;
  one.v6 = true;
  one.bytes[15] = 1;
  return *ip == one;
}

std::optional<HostPort> SplitHostPort(std::string_view s) {
  HostPort hp;
  std::string_view rest;
  if (s.starts_with("[")) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = s.substr(1, close - 1);
    rest = s.substr(close + 1);
  } else {
    const auto colon = s.find(':');
    hp.host = s.substr(0, colon);
    // The colon stays in rest so both forms share the port check below. "h:" therefore fails on an
    // empty port, and an unbracketed "::1" fails on its empty host.
    if (colon != std::string_view::npos) rest = s.substr(colon);
  }
  if (hp.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    const auto port = Decimal(rest.substr(1), 65535);
    if (!port) return std::nullopt;
    hp.port = static_cast<int>(*port);
  }
  return hp;
}

std::string URL::Scheme() const {
  std::string s = scheme;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

// Without an "@" the result is nullopt; "@h" gives an empty view instead. The view points into
// authority.
std::optional<std::string_view> URL::UserInfo() const {
  const std::string_view a = authority;
  const auto at = a.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return a.substr(0, at);
}

std::string_view URL::HostPort() const {
  std::string_view a = authority;
  if (const auto at = a.find('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  return a;
}

std::string_view URL::Host() const {
  const std::string_view hp = HostPort();
  if (hp.starts_with("[")) {
    const auto close = hp.find(']');
    // With no closing bracket, everything after the opening one counts as the host.
    return close == std::string_view::npos ? hp.substr(1) : hp.substr(1, close - 1);
  }
  return hp.substr(0, hp.find(':'));
}

std::string URL::Text(bool withFragment) const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) s += "//" + authority;
  s += path;
  // The flag decides, not the text, so an empty query keeps its "?" when the parts are joined
  // again.
  if (hasQuery) s += "?" + query;
  if (withFragment && hasFragment) s += "#" + fragment;
  return s;
}

// ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
URL ParseURL(std::string_view s) {
  URL u;
  // The fragment must be cut first, since a "?" after "#" belongs to it. Cutting the query next
  // keeps its colons and slashes out of the scheme and authority searches.
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (const auto colon = s.find(':'); colon != std::string_view::npos) {
    const std::string_view scheme = s.substr(0, colon);
    if (scheme.find('/') == std::string_view::npos && isScheme(scheme)) {
      u.scheme = scheme;
      s.remove_prefix(colon + 1);
    }
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto slash = s.find('/');
    u.hasAuthority = true;
    u.authority = s.substr(0, slash);
    // The slash stays with the path, so after an authority the path is either empty or starts with
    // "/".
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  }
  u.path = s;
  return u;
}

URL ResolveReference(const URL& base, const URL& r) {
  URL t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = base.path;
        // An empty path keeps the base's query unless the reference has its own. A bare "?" counts
        // as having one and replaces it with an empty query.
        t.hasQuery = r.hasQuery || base.hasQuery;
        t.query = r.hasQuery ? r.query : base.query;
      } else {
        t.path = removeDotSegments(r.path.starts_with("/") ? r.path : merge(base, r.path));
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
      t.hasAuthority = base.hasAuthority;
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The fragment comes from the reference alone; the base's is dropped even when the reference is
  // empty.
  t.hasFragment = r.hasFragment;
  t.fragment = r.fragment;
  return t;
}

std::string EscapeUnsafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xE9 would be negative, failing the range test and
    // giving a bad index into kHex. As unsigned it becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || kUnsafe.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string RequestURLFault(const URL& url) {
  const std::string scheme = url.Scheme();
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme \"" + scheme + "\"";
  if (!url.hasAuthority || url.Host().empty()) return "http: no Host in request URL";
  return {};
}

std::string Redacted(std::string_view text) {
  // The authority, or where a lenient reader would take one to be: after
  // the scheme and any number of slashes ("http:/u:p@h" is read so too).
  const URL u = ParseURL(text);
  std::size_t start = u.scheme.empty() ? 0 : u.scheme.size() + 1;
  while (start < text.size() && text[start] == '/') ++start;
  if (start == 0 && !u.hasAuthority) return std::string(text);
  const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
  // Up to the last "@": whatever a reader makes of a second one, no part of
  // the password is shown.
  const auto at = authority.rfind('@');
  const auto colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "***";
  out += text.substr(start + at);
  return out;
}

bool FollowableLocation(const URL& location) {
  const auto wellEscaped = [](std::string_view s) {
    for (std::size_t at = s.find('%'); at != std::string_view::npos; at = s.find('%', at + 1)) {
      // The length test comes first so that a cut-off escape such as "%4" at the end is refused
      // without reading past the view.
      if (at + 2 >= s.size() || HexDigit(s[at + 1]) < 0 || HexDigit(s[at + 2]) < 0) return false;
    }
    return true;
  };
  return wellEscaped(location.authority) && wellEscaped(location.path) && wellEscaped(location.fragment);
}

}  // namespace http
