// Which proxy, if any, a request goes through. Decided by our own rules from
// the environment for every request and every redirect, so that libcurl's
// own reading of the proxy variables (which differs in the details) never
// applies:
// - https URLs use HTTPS_PROXY, else https_proxy; http URLs use HTTP_PROXY,
//   else http_proxy. A variable counts when it is set and not empty; the
//   upper-case name wins. ALL_PROXY is not read.
// - In a CGI program (REQUEST_METHOD set) a request header can set
//   HTTP_PROXY, so an http request that would use it fails instead.
// - localhost, 127.0.0.0/8 and ::1 are never proxied.
// - NO_PROXY, else no_proxy, lists what goes direct (see proxy.cpp).
// - A value is a URL (http, https, socks5 or socks5h) or host[:port]; one that
//   cannot be read fails the request rather than letting it go direct.
// Pure: no I/O, no libcurl, the same on every platform.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace http {

struct Proxy {
  enum class Kind { Http, Https, Socks5 };
  Kind kind = Kind::Http;
  std::string host;  // lower-case name or address; IPv6 without brackets
  int port = 0;
  bool credentials = false;  // the value had user[:password]@
  std::string user{}, password{};  // percent-escapes undone

  // The proxy as libcurl takes it, without the credentials:
  // "http://proxy.corp:3128", "socks5h://[::1]:1080". SOCKS5 is always
  // socks5h: the proxy, not this machine, looks the host name up.
  std::string Address() const;
};

// The variable's value; empty when it is unset.
using Getenv = std::function<std::string(const char* name)>;

// Decides for one request URL (http or https). On success `proxy` is the
// proxy to use, or empty for a direct connection. The error text is to be
// put after the request's own `Get "<url>": `; it never holds any part of a
// proxy value, whose credentials must not be printed.
errors::Error ChooseProxy(std::string_view url, const Getenv& env, std::optional<Proxy>& proxy);

}  // namespace http
