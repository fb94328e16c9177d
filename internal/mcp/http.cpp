#include "mcp/http.hpp"

#include <algorithm>
#include <charconv>

// The server alone: no TLS (a loopback endpoint, or one behind a proxy that
// terminates it) and no compression.
#include <httplib.h>

namespace mcp {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The host as it stands in a URL or a Host header: an IPv6 address in
// brackets.
std::string urlHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

// Splits "host[:port]" (with "[v6]" allowed); port is empty when absent.
void splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  port = {};
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find(']');
    host = s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':') port = s.substr(close + 2);
    return;
  }
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) {
    host = s;
    return;
  }
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
}

// Whether the Accept header admits both answers the transport may give, as
// a client must list them: a JSON answer and an event stream.
bool acceptsBoth(std::string_view accept) {
  if (accept.empty()) return true;  // no preference stated
  const std::string a = lower(accept);
  const bool any = a.find("*/*") != std::string::npos;
  return (any || a.find("application/json") != std::string::npos || a.find("application/*") != std::string::npos) &&
         (any || a.find("text/event-stream") != std::string::npos || a.find("text/*") != std::string::npos);
}

void jsonError(httplib::Response& res, int status, int code, std::string_view message) {
  res.status = status;
  res.set_content(ErrorAnswer(Value(), code, message), "application/json");
}

}  // namespace

errors::Error ParseAddress(std::string_view text, HTTPOptions& options) {
  std::string_view host, port;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    port = text;
  } else {
    splitHostPort(text, host, port);
    if (host.empty()) return errors::Error::New("アドレスが不正です: " + std::string(text));
    options.host = std::string(host);
  }
  int n = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return errors::Error::New("ポート番号が不正です: " + std::string(text));
  }
  options.port = n;
  return {};
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

std::string Refusal(const HTTPOptions& options, int port, std::string_view host, std::string_view origin) {
  // A page on another site that a rebound name leads to this server sends
  // that name as Host; a bound non-loopback address was chosen by the user
  // for other names to reach it.
  if (IsLoopbackHost(options.host)) {
    std::string_view name, p;
    splitHostPort(host, name, p);
    const bool ours = lower(name) == "localhost" || lower(name) == lower(options.host) ||
                      (IsLoopbackHost(name) && lower(options.host) == "localhost");
    if (!ours || p != std::to_string(port)) return "Host not allowed: " + std::string(host);
  }
  if (origin.empty()) return {};
  if (std::find(options.allowedOrigins.begin(), options.allowedOrigins.end(), origin) !=
      options.allowedOrigins.end()) {
    return {};
  }
  const std::string o = lower(origin);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (o.rfind(scheme, 0) != 0) continue;
    std::string_view name, p;
    splitHostPort(std::string_view(o).substr(scheme.size()), name, p);
    if (IsLoopbackHost(name)) return {};
  }
  return "Origin not allowed: " + std::string(origin);
}

errors::Error ServeHTTP(Server& server, const HTTPOptions& options,
                        const std::function<void(const std::string& url)>& listening,
                        const std::function<void(const std::string& line)>& warn) {
  httplib::Server http;
  const unsigned threads = options.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_payload_max_length(options.maxBody);
  const auto io = static_cast<time_t>(options.ioTimeout.count());
  http.set_read_timeout(io);
  http.set_write_timeout(io);
  http.set_keep_alive_timeout(static_cast<time_t>(options.keepAlive.count()));
  http.set_keep_alive_max_count(1000);
  http.set_tcp_nodelay(true);

  int port = options.port;
  http.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string why = Refusal(options, port, req.get_header_value("Host"), req.get_header_value("Origin"));
    if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
    jsonError(res, 403, kInvalidRequest, "Forbidden: " + why);
    return httplib::Server::HandlerResponse::Handled;
  });

  const auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    // No event stream of the server's own and no sessions to end.
    res.set_header("Allow", "POST");
    jsonError(res, 405, kInvalidRequest, "Method Not Allowed: POST messages to this endpoint");
  };
  http.Get("/mcp", notAllowed);
  http.Delete("/mcp", notAllowed);
  http.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    if (!acceptsBoth(req.get_header_value("Accept"))) {
      return jsonError(res, 406, kInvalidRequest,
                       "Not Acceptable: the client must accept application/json and text/event-stream");
    }
    if (lower(req.get_header_value("Content-Type")).rfind("application/json", 0) != 0) {
      return jsonError(res, 415, kInvalidRequest, "Unsupported Media Type: messages are application/json");
    }
    // Absent: a client of the revision before the header existed.
    if (req.has_header("MCP-Protocol-Version") && !SupportedVersion(req.get_header_value("MCP-Protocol-Version"))) {
      return jsonError(res, 400, kInvalidRequest,
                       "Bad Request: unsupported MCP-Protocol-Version " + req.get_header_value("MCP-Protocol-Version"));
    }
    // Ids belong to many clients here, so a cancellation cannot name a call.
    const Server::Job job = server.Accept(req.body, false);
    const std::string answer = job.run();
    if (answer.empty()) {
      res.status = 202;
      return;
    }
    res.status = job.unreadable ? 400 : 200;
    res.set_content(answer, "application/json");
  });

  if (options.port == 0) {
    port = http.bind_to_any_port(options.host);
    if (port < 0) return errors::Error::New("listen " + urlHost(options.host) + ":0: cannot bind");
  } else if (!http.bind_to_port(options.host, options.port)) {
    return errors::Error::New("listen " + urlHost(options.host) + ":" + std::to_string(options.port) +
                              ": cannot bind");
  }
  if (!IsLoopbackHost(options.host)) {
    warn("警告: " + urlHost(options.host) +
         " はループバック以外のアドレスです。kivuro-mcp には認証がなく、届く誰もがこのサーバーを使えます");
  }
  listening("http://" + urlHost(options.host) + ":" + std::to_string(port) + "/mcp");
  if (!http.listen_after_bind()) return errors::Error::New("the HTTP server stopped");
  return {};
}

}  // namespace mcp
