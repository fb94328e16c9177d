#include "http/url.hpp"

namespace http {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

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
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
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
  const auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(path);
  return base.path.substr(0, slash + 1) + std::string(path);
}

}  // namespace

std::string URL::Scheme() const {
  std::string s = scheme;
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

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
    return close == std::string_view::npos ? hp.substr(1) : hp.substr(1, close - 1);
  }
  return hp.substr(0, hp.find(':'));
}

std::string URL::Text(bool withFragment) const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) s += "//" + authority;
  s += path;
  if (hasQuery) s += "?" + query;
  if (withFragment && hasFragment) s += "#" + fragment;
  return s;
}

// ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
URL ParseURL(std::string_view s) {
  URL u;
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
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto wellEscaped = [&](std::string_view s) {
    for (std::size_t at = s.find('%'); at != std::string_view::npos; at = s.find('%', at + 1)) {
      if (at + 2 >= s.size() || !hex(s[at + 1]) || !hex(s[at + 2])) return false;
    }
    return true;
  };
  return wellEscaped(location.authority) && wellEscaped(location.path) && wellEscaped(location.fragment);
}

}  // namespace http
