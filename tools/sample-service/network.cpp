/*
 * Turns the bar-separated network text into stations, routes, timed connections and walking links,
 * and holds the distance and walking-time formulas. Records are read from top to bottom: a line
 * record opens a pending line, the stop records after it add to that, and the next line record or
 * the end of the text expands it into trains for both directions on two service days. Only then
 * are the connections sorted by departure, the order that the searches in service.cpp depend on,
 * and the walks linked.
 */
#include "network.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

namespace sample {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Empty fields are kept, so "a||b" gives three and a trailing bar adds an empty one; record()
// checks this count.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t bar = line.find('|');
    out.emplace_back(trim(line.substr(0, bar)));
    if (bar == std::string_view::npos) return out;
    line.remove_prefix(bar + 1);
  }
}

// The whole text must be the number: "12x" and an empty string fail. On "12x" v has already been
// overwritten, so use it only after a true result.
template <class T>
bool number(const std::string& s, T& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Hours may run past 23 for trains after midnight: 25:10 becomes 25 * 3600 + 10 * 60 = 90600.
bool clock(const std::string& s, long& secs) {
  long h = 0, m = 0;
  if (s.size() != 5 || s[2] != ':' || !number(s.substr(0, 2), h) || !number(s.substr(3), m) || m > 59) {
    return false;
  }
  secs = h * 3600 + m * 60;
  return true;
}

struct PendingLine {
  std::string feed;
  Route out, back;
  long first = 0, last = 0, headway = 0;
  bool loop = false;
  std::vector<std::pair<int, long>> stops;  // station, seconds from the first stop
  int lineNo = 0;
};

class Loader {
 public:
  Network Load(std::string_view text) {
    int lineNo = 0;
    while (!text.empty()) {
      std::size_t nl = text.find('\n');
      std::string_view raw = text.substr(0, nl);
      // Without the npos case nl + 1 would wrap to 0 and the loop would read the same text
      // forever.
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      ++lineNo;
      raw = trim(raw);
      if (raw.empty() || raw.front() == '#') continue;
      record(fields(raw), lineNo);
    }
    finishLine();
    std::stable_sort(net_.connections.begin(), net_.connections.end(),
                     [](const Connection& a, const Connection& b) { return a.dep < b.dep; });
    linkWalks();
    return std::move(net_);
  }

 private:
  [[noreturn]] static void fail(int lineNo, const std::string& why) {
    throw std::runtime_error("network data line " + std::to_string(lineNo) + ": " + why);
  }

  void record(const std::vector<std::string>& f, int n) {
    const std::string& kind = f[0];
    if (kind == "feed" && f.size() == 3) {
      feeds_[f[1]] = f[2];
    } else if (kind == "station" && f.size() == 8) {
      auto feed = feeds_.find(f[1]);
      if (feed == feeds_.end()) fail(n, "unknown feed " + f[1]);
      Station s{"odpt.Station:" + f[1] + "." + f[2], f[3], f[4], feed->second, f[5]};
      if (!number(f[6], s.lat) || !number(f[7], s.lon)) fail(n, "bad coordinates");
      // The index is the position the station is about to take, so this must come before the
      // push_back.
      if (!codes_.emplace(f[1] + "." + f[2], static_cast<int>(net_.stations.size())).second) {
        fail(n, "duplicate station " + f[2]);
      }
      net_.stations.push_back(std::move(s));
    } else if (kind == "line" && f.size() == 10) {
      finishLine();
      PendingLine l;
      l.feed = f[1];
      l.out = l.back = Route{f[2], f[3], ""};
      l.out.headsign = f[7];
      l.back.headsign = f[8];
      l.loop = f[9] == "loop";
      l.lineNo = n;
      if (!clock(f[4], l.first) || !clock(f[5], l.last) || !number(f[6], l.headway) || l.headway <= 0 ||
          l.last < l.first || (f[9] != "loop" && f[9] != "line")) {
        fail(n, "bad line record");
      }
      l.headway *= 60;
      line_ = std::move(l);
    } else if (kind == "stop" && f.size() == 3 && line_) {
      auto code = codes_.find(line_->feed + "." + f[1]);
      long minutes = 0;
      if (code == codes_.end()) fail(n, "unknown stop " + f[1]);
      // Strictly rising minutes give every hop a positive length, which lets the journey scan stop
      // early.
      if (!number(f[2], minutes) || (!line_->stops.empty() && minutes <= line_->stops.back().second / 60)) {
        fail(n, "stop times must rise");
      }
      line_->stops.emplace_back(code->second, minutes * 60);
    } else {
      fail(n, "unknown record");
    }
  }

  void finishLine() {
    if (!line_) return;
    PendingLine l = std::move(*line_);
    // Moving from an optional leaves it engaged, so without the reset the same line would be added
    // twice.
    line_.reset();
    if (l.stops.size() < 2) fail(l.lineNo, "a line needs two stops");
    const long lap = l.stops.back().second;
    // A 60-minute lap with a 5-minute headway passes: 12 trains circle, and each ends its lap just
    // when the train 12 starts later is due to leave.
    if (l.loop && (l.stops.front().first != l.stops.back().first || lap % l.headway != 0)) {
      fail(l.lineNo, "a loop ends where it starts after a whole number of headways");
    }
    std::vector<std::pair<int, long>> back;
    // The way back mirrors the times: stops at 0, 3 and 7 minutes become 0, 4 and 7.
    for (auto it = l.stops.rbegin(); it != l.stops.rend(); ++it) back.emplace_back(it->first, lap - it->second);
    addDirection(l, l.out, l.stops);
    addDirection(l, l.back, back);
  }

  void addDirection(const PendingLine& l, Route r, const std::vector<std::pair<int, long>>& stops) {
    if (r.headsign.empty()) r.headsign = net_.stations[stops.back().first].name;
    const int route = static_cast<int>(net_.routes.size());
    net_.routes.push_back(std::move(r));
    // Both ends count: 05:00 to 06:00 every 10 minutes is 3600 / 600 + 1 = 7 trains.
    const long trains = (l.last - l.first) / l.headway + 1;
    // On a loop, the train that finishes a lap is the one that starts the
    // next lap from the same stop, `perLap` starts later.
    const long perLap = l.loop ? stops.back().second / l.headway : trains;
    for (long day = 0; day < 2; ++day) {
      const int firstRun = net_.runCount;
      // With 12 starts per lap and 30 trains, 12 runs are reserved and the thirteenth train takes
      // the first run again. min() covers a service too short to fill one lap.
      net_.runCount += static_cast<int>(std::min(perLap, trains));
      for (long k = 0; k < trains; ++k) {
        const long start = day * kDaySecs + l.first + k * l.headway;
        const int run = firstRun + static_cast<int>(k % perLap);
        for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
          net_.connections.push_back(Connection{stops[i].first, stops[i + 1].first, start + stops[i].second,
                                                start + stops[i + 1].second, run, route});
        }
      }
    }
  }

  void linkWalks() {
    const std::size_t n = net_.stations.size();
    net_.walks.assign(n, {});
    for (std::size_t a = 0; a < n; ++a) {
      for (std::size_t b = 0; b < n; ++b) {
        const Station &x = net_.stations[a], &y = net_.stations[b];
        double d = DistanceMetres(x.lat, x.lon, y.lat, y.lon);
        // Changing operators means gates, stairs and corridors, however
        // close the two stations are on the map.
        if (a != b && d <= kTransferMetres) {
          // 100 m takes 2 minutes by WalkSecs and is raised to 180 seconds; 300 m takes 5 minutes
          // and stays at 300.
          net_.walks[a].push_back(Walk{static_cast<int>(b), std::max(180L, WalkSecs(d))});
        }
      }
    }
  }

  Network net_;
  std::map<std::string, std::string> feeds_;
  std::map<std::string, int> codes_;
  std::optional<PendingLine> line_;
};

}  // namespace

std::optional<int> Network::FindStation(std::string_view id) const {
  for (std::size_t i = 0; i < stations.size(); ++i) {
    if (stations[i].id == id) return static_cast<int>(i);
  }
  return std::nullopt;
}

Network LoadNetwork(std::string_view text) { return Loader().Load(text); }

// A flat-earth approximation: good to a few metres over walking distances,
// and only ever used to rank or time walks.
double DistanceMetres(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kMetresPerDegree = 111195.0;
  constexpr double kRadPerDegree = 3.14159265358979323846 / 180;
  double dy = (lat2 - lat1) * kMetresPerDegree;
  // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees it is half as
  // long as at the equator.
  double dx = (lon2 - lon1) * kMetresPerDegree * std::cos((lat1 + lat2) / 2 * kRadPerDegree);
  return std::sqrt(dx * dx + dy * dy);
}

// 80 m a minute along streets that are about 1.3 times the straight line,
// rounded up to whole minutes so that plans read cleanly.
long WalkSecs(double metres) {
  // 600 m becomes 780 m of street, 9.75 minutes at this pace, and so 10 minutes.
  double minutes = std::ceil(metres * 1.3 / 80.0);
  return std::max(60L, static_cast<long>(minutes) * 60);
}

}  // namespace sample
