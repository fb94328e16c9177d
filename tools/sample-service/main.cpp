// kivuro-sample-service: answers the kivuro service's three endpoints from a
// small bundled network, on 127.0.0.1 only.
//
//   kivuro-sample-service PORT [DATA_FILE]
//
// PORT 0 picks a free port. The first line on stdout is always
// "listening on 127.0.0.1:PORT", so that scripts can read the port.
#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "network.hpp"
#include "service.hpp"

extern const char kSampleNetwork[];

namespace {

using sample::Reply;

std::optional<long> positive(const std::string& s) {
  long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

bool validDate(const std::string& s) {
  if (s.size() != 8 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(4, 2)), d = std::stoi(s.substr(6, 2));
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m >= 1 && m <= 12 && d >= 1 && d <= (m == 2 && !leap ? 28 : days[m - 1]);
}

// HH:MM or HH:MM:SS on the service-day clock, so 25:10 is ten past one at
// night; 47:59:59 is the last second the two generated days cover.
std::optional<long> clockSecs(const std::string& s) {
  auto two = [&](std::size_t at, long max) -> std::optional<long> {
    if (at + 2 > s.size() || !isdigit(static_cast<unsigned char>(s[at])) ||
        !isdigit(static_cast<unsigned char>(s[at + 1]))) {
      return std::nullopt;
    }
    long v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return v <= max ? std::optional<long>(v) : std::nullopt;
  };
  if (s.size() != 5 && s.size() != 8) return std::nullopt;
  auto h = two(0, 47), m = two(3, 59);
  auto sec = s.size() == 8 ? two(6, 59) : std::optional<long>(0);
  if (!h || !m || !sec || s[2] != ':' || (s.size() == 8 && s[5] != ':')) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

// Japan keeps no summer time, so its clock is UTC+9 all year. Before 04:00
// the night still belongs to the previous service day, as 24:00 and later.
void nowInTokyo(std::string& date, long& secs) {
  std::time_t t = std::time(nullptr) + 9 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  secs = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
  if (tm.tm_hour < 4) {
    t -= sample::kDaySecs;
    gmtime_r(&t, &tm);
    secs += sample::kDaySecs;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  date = buf;
}

Reply bad(std::string msg) { return Reply{400, std::move(msg) + "\n"}; }

// Reads date, time and a count from the query; on a bad value returns the 400.
std::optional<Reply> when(const httplib::Request& req, std::string& date, long& secs) {
  nowInTokyo(date, secs);
  if (req.has_param("date")) {
    date = req.get_param_value("date");
    if (!validDate(date)) return bad("bad date: want YYYYMMDD");
  }
  if (req.has_param("time")) {
    auto t = clockSecs(req.get_param_value("time"));
    if (!t) return bad("bad time: want HH:MM or HH:MM:SS");
    secs = *t;
  }
  return std::nullopt;
}

std::optional<Reply> count(const httplib::Request& req, const char* key, int fallback, int max, int& out) {
  out = fallback;
  if (!req.has_param(key)) return std::nullopt;
  auto v = positive(req.get_param_value(key));
  if (!v) return bad(std::string("bad ") + key + ": want a positive whole number");
  out = static_cast<int>(std::min<long>(*v, max));
  return std::nullopt;
}

void send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_content(r.body, r.status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
}

Reply suggest(const sample::Network& net, const httplib::Request& req) {
  if (!req.has_param("q")) return bad("missing q");
  int limit = 0;
  if (auto e = count(req, "limit", 10, 100, limit)) return *e;
  return sample::Suggest(net, req.get_param_value("q"), limit);
}

Reply departures(const sample::Network& net, const httplib::Request& req) {
  std::string date;
  long secs = 0;
  int limit = 0;
  if (auto e = when(req, date, secs)) return *e;
  if (auto e = count(req, "limit", 20, 200, limit)) return *e;
  sample::Place at;
  if (Reply r = sample::ResolvePlace(net, req.matches[1].str(), at); r.status != 200) return r;
  return sample::Departures(net, at, date, secs, limit);
}

Reply plan(const sample::Network& net, const httplib::Request& req) {
  if (!req.has_param("from") || !req.has_param("to")) return bad("missing from or to");
  std::string date;
  long secs = 0;
  int num = 0;
  if (auto e = when(req, date, secs)) return *e;
  if (auto e = count(req, "numItineraries", 3, 10, num)) return *e;
  sample::PlanType type = sample::PlanType::Departure;
  if (req.has_param("type")) {
    const std::string t = req.get_param_value("type");
    if (t == "arrival") type = sample::PlanType::Arrival;
    else if (t == "first") type = sample::PlanType::First;
    else if (t == "last") type = sample::PlanType::Last;
    else if (t != "departure") return bad("bad type: want departure, arrival, first or last");
  }
  sample::Place from, to;
  if (Reply r = sample::ResolvePlace(net, req.get_param_value("from"), from); r.status != 200) return r;
  if (Reply r = sample::ResolvePlace(net, req.get_param_value("to"), to); r.status != 200) return r;
  return sample::Plan(net, from, to, date, secs, type, num);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<long> port;
  if (argc >= 2 && argc <= 3) port = std::string(argv[1]) == "0" ? 0 : positive(argv[1]);
  if (!port || *port > 65535) {
    std::cerr << "usage: kivuro-sample-service PORT [DATA_FILE]   (PORT 0 picks a free port)\n";
    return 2;
  }
  sample::Network net;
  try {
    if (argc == 3) {
      std::ifstream in(argv[2], std::ios::binary);
      if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
      std::ostringstream text;
      text << in.rdbuf();
      net = sample::LoadNetwork(text.str());
    } else {
      net = sample::LoadNetwork(kSampleNetwork);
    }
  } catch (const std::exception& e) {
    std::cerr << "kivuro-sample-service: " << e.what() << "\n";
    return 1;
  }

  httplib::Server svr;
  // The library's default adds SO_REUSEPORT, which lets a second service
  // share a busy port silently; a taken port must be an error instead.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // cpp-httplib sends a response's head and its body in two writes; with
  // Nagle's algorithm the body waits for the client's delayed ACK of the
  // head (about 40 ms on Linux) on every reused connection. Accepted
  // sockets take the option from the listening one.
  svr.set_tcp_nodelay(true);
  auto route = [&](Reply (*handler)(const sample::Network&, const httplib::Request&)) {
    return [&net, handler](const httplib::Request& req, httplib::Response& res) { send(res, handler(net, req)); };
  };
  svr.Get("/api/v1/locations/suggest", route(suggest));
  svr.Get(R"(/api/v1/stations/([^/]+)/departures)", route(departures));
  svr.Get("/api/v1/plan", route(plan));
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(res.status == 404 ? "not found\n" : "error\n", "text/plain");
  });

  // Loopback only: this is a demonstration, never a public service.
  const char* host = "127.0.0.1";
  int bound = static_cast<int>(*port);
  if (bound == 0) bound = svr.bind_to_any_port(host);
  else if (!svr.bind_to_port(host, bound)) bound = -1;
  if (bound <= 0) {
    std::cerr << "kivuro-sample-service: cannot listen on " << host << ":" << *port << "\n";
    return 1;
  }
  std::cout << "listening on " << host << ":" << bound << std::endl;
  return svr.listen_after_bind() ? 0 : 1;
}
