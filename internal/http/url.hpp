// The one reader of URLs for the HTTP client and the proxy rules: a URL is
// split into its parts as RFC 3986 does (appendix B), a redirect's Location
// is resolved against the request's URL by its section 5, and the authority
// is split where libcurl splits it, so that the host a proxy is chosen for
// is the host libcurl connects to. Pure: no I/O, no libcurl.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct URL {
  std::string scheme;  // as written; empty when the text has none
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // The scheme lower-cased.
  std::string Scheme() const;
  // The authority without its user information, which runs to the first
  // "@", as libcurl reads it: "host", "host:port", "[v6]:port".
  std::string_view HostPort() const;
  // The user information, "" when there is none.
  std::optional<std::string_view> UserInfo() const;
  // The host alone, without port or brackets; "" when there is none.
  std::string_view Host() const;

  // The parts joined again (RFC 3986 section 5.3), the fragment left out
  // where asked.
  std::string Text(bool fragment = true) const;
};

// The digit readers of URLs, addresses and the proxy rules: a hex digit's
// value, or -1; decimal digits only (no sign, no space), at most max.
int HexDigit(char c);
std::optional<std::uint32_t> Decimal(std::string_view s, std::uint32_t max);

// An IP address: IPv4 in the first 4 bytes, or IPv6.
struct IP {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const IP&) const = default;
};

// "a.b.c.d" in decimal without leading zeros, the form a NO_PROXY entry
// takes.
std::optional<IP> ParseDottedQuad(std::string_view text);

// Every form in which a URL may name an IPv4 address and that libcurl
// connects to as one: one to four parts, each decimal, octal (leading 0) or
// hex (0x), the last filling the bytes that remain ("127.1", "0x7f000001").
std::optional<IP> ParseIPv4(std::string_view text);

// Hex groups with at most one "::", optionally ending in a dotted quad; no
// brackets, no zone index.
std::optional<IP> ParseIPv6(std::string_view text);

// The address that a host (a name or an address, IPv6 without brackets)
// names literally; nullopt for a name.
std::optional<IP> AddressOf(std::string_view host);

// The one test of whether a host is this machine, for every decision that
// asks: an address in 127.0.0.0/8 or ::1 (an IPv4-mapped ::ffff:127.x.y.z
// included), or exactly the name "localhost" in any case. A name that
// merely starts like one ("127.evil.example", "localhost.evil.example") is
// a name like any other, which DNS may point anywhere.
bool IsLoopback(std::string_view host);

// "host", "host:port", "[v6]" or "[v6]:port" as a Host header or an
// authority holds them, the host without brackets. nullopt when the text
// is not of that shape or the port is not a decimal number up to 65535.
struct HostPort {
  std::string host;
  std::optional<int> port;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

// Never fails: any text splits into parts. A scheme that is not one by
// RFC 3986 (it starts with a letter and holds letters, digits, "+", "-" and
// "." only) makes the text a relative reference, as "127.0.0.1:80/x" is.
URL ParseURL(std::string_view text);

// The reference resolved against the base (RFC 3986 section 5.2.2, with
// its dot segments removed).
URL ResolveReference(const URL& base, const URL& reference);

// The bytes that a request line must not carry raw (controls, space, DEL,
// non-ASCII bytes and "\"<>\\^`{|}") percent-escaped; "%" and everything
// else kept, so a reference that is already escaped stays as it is.
std::string EscapeUnsafe(std::string_view text);

// What makes the URL unusable for a request, as the client words it, or ""
// when nothing does: a scheme other than http and https, or no host.
std::string RequestURLFault(const URL& url);

// The URL text with the password of its user information, if it has one,
// shown as "***"; everything else byte for byte. For error texts.
std::string Redacted(std::string_view url);

// Whether a redirect's Location can be followed: every "%" in its
// authority, path and fragment starts an escape of two hex digits. The
// query is the server's own to read and goes out as it came.
bool FollowableLocation(const URL& location);

}  // namespace http
