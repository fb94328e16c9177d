/*
 * Answers the three requests as JSON: station search by name or reading, the next departures of
 * one station, and journeys between two places. For a plan, ResolvePlace turns each text into a
 * Place, Planner works out the walks at both ends once, and its Earliest scans the timetable for
 * one starting time. Plan repeats that scan, stepping forward for departure and first, or
 * bisecting over starting times for arrival and last. Everything reads the same constant Network,
 * whose connections must be sorted by departure.
 */
#include "service.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>

#include "json.hpp"

namespace sample {
namespace {

// A geo place walks to every station this close, or else to the nearest
// station within kFarAccessMetres; past that it has no station nearby.
constexpr double kAccessMetres = 800;
constexpr double kFarAccessMetres = 2000;
// Two places this close are also offered a plain walk between them.
constexpr double kDirectWalkMetres = 1000;
// Changing trains at one station takes at least this long.
constexpr long kChangeSecs = 60;
// Arrivals up to 28:00 still belong to the service day, for "last".
constexpr long kServiceDayEnd = kDaySecs + 4 * 3600;
constexpr long kNever = LONG_MAX / 4;

Reply failure(int status, std::string msg) { return Reply{status, std::move(msg) + "\n"}; }

// Katakana and hiragana readings should find the same stations.
std::string toHiragana(std::string_view s) {
  std::string out(s);
  for (std::size_t i = 0; i + 2 < out.size(); ++i) {
    auto b0 = static_cast<unsigned char>(out[i]), b1 = static_cast<unsigned char>(out[i + 1]),
         b2 = static_cast<unsigned char>(out[i + 2]);
    if (b0 != 0xE3 || (b1 != 0x82 && b1 != 0x83)) continue;
    // For カ, E3 82 AB, this gives 0x30AB; taking off 0x60 leaves 0x304B, か, which is written back
    // as E3 81 8B. The lead byte is E3 in both scripts, so it stays.
    unsigned cp = 0x3000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    // Some hiragana also start with E3 82, and the long-vowel mark U+30FC lies past the end; the
    // range test leaves both as they are.
    if (cp < 0x30A1 || cp > 0x30F6) continue;
    cp -= 0x60;
    out[i + 1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[i + 2] = static_cast<char>(0x80 | (cp & 0x3F));
    i += 2;
  }
  return out;
}

// Lower is better, and 3 means no match, which Suggest drops. An empty q would match every text,
// so Suggest filters it out first.
int matchRank(std::string_view text, std::string_view q) {
  if (text == q) return 0;
  if (text.substr(0, q.size()) == q) return 1;
  if (text.find(q) != std::string_view::npos) return 2;
  return 3;
}

void writeStop(JsonWriter& w, std::string_view key, const std::string& id, const std::string& name) {
  w.Key(key).BeginObject().Field("id", id).Field("name", name).EndObject();
}

std::optional<int> nearestStation(const Network& net, double lat, double lon, double within) {
  std::optional<int> best;
  double bestD = within;
  for (std::size_t i = 0; i < net.stations.size(); ++i) {
    double d = DistanceMetres(lat, lon, net.stations[i].lat, net.stations[i].lon);
    if (d <= bestD) best = static_cast<int>(i), bestD = d;
  }
  return best;
}

// ---- journeys: an earliest-arrival connection scan ----

struct Leg {
  bool walk = false;
  int route = -1;
  int from = -1, to = -1;  // station, or -1 for the plan's own place
  long dep = 0, arr = 0;
};

// Dep and Arr read the outer legs, so there must be at least one leg and they must be in travel
// order.
struct Journey {
  std::vector<Leg> legs;
  long Dep() const { return legs.front().dep; }
  long Arr() const { return legs.back().arr; }
  bool WalkOnly() const {
    return std::all_of(legs.begin(), legs.end(), [](const Leg& l) { return l.walk; });
  }
};

// Serves one pair of places for any number of starting times. It keeps a reference to the network,
// which must outlive it.
class Planner {
 public:
  Planner(const Network& net, const Place& from, const Place& to) : net_(net) {
    access_ = reachable(from);
    egress_.assign(net.stations.size(), -1);
    // Walks take the same time both ways, so the walks out of the destination serve as the walks
    // into it.
    for (const Walk& w : reachable(to)) egress_[w.to] = w.secs;
    const double d = DistanceMetres(from.lat, from.lon, to.lat, to.lon);
    directSecs_ = WalkSecs(d);
    directNear_ = d <= kDirectWalkMetres;
  }

  // The journey leaving at `t` or later that arrives first; a place without
  // any train in reach gets a plain walk.
  Journey Earliest(long t) const {
    // Connections are taken in order of departure. ea holds the earliest known arrival per
    // station, ptr how it was reached, and boarded the connection at which each train was first
    // caught. Following ptr back from the best last station then yields the legs.
    const std::size_t n = net_.stations.size();
    std::vector<long> ea(n, kNever);
    std::vector<Ptr> ptr(n);
    std::vector<int> boarded(net_.runCount, -1);
    long best = directNear_ ? t + directSecs_ : kNever;
    int bestAt = -1;

    // Records a better way to reach s and returns whether it was one, so that the scan tries
    // onward walks only after an improvement.
    auto reach = [&](int s, long time, Ptr p) {
      const bool rideOverWalk = time == ea[s] && p.kind == Ptr::Ride && ptr[s].kind != Ptr::Ride;
      if (time > ea[s] || (time == ea[s] && !rideOverWalk)) return false;
      ea[s] = time;
      ptr[s] = p;
      if (egress_[s] < 0) return true;
      // On a tie, riding right up to the destination beats walking the last
      // bit, as riding up to any station beats walking there.
      const long arrive = time + egress_[s];
      // The bestAt test also keeps -1 from being used as an index; a tie with the direct walk
      // leaves the walk in place.
      if (arrive < best || (arrive == best && egress_[s] == 0 && bestAt >= 0 && egress_[bestAt] > 0)) {
        best = arrive;
        bestAt = s;
      }
      return true;
    };
    for (const Walk& w : access_) reach(w.to, t + w.secs, Ptr{Ptr::Access, -1, -1, t});

    const auto& cs = net_.connections;
    auto first = std::lower_bound(cs.begin(), cs.end(), t, [](const Connection& c, long v) { return c.dep < v; });
    // A train leaving at best or later cannot arrive before it, so the scan ends there, and sooner
    // as best falls.
    for (auto it = first; it != cs.end() && it->dep < best; ++it) {
      const Connection& c = *it;
      const int idx = static_cast<int>(it - cs.begin());
      // A train already caught can be ridden on without the change time, whatever ea says about
      // the stop in between.
      if (boarded[c.run] < 0) {
        if (ea[c.from] == kNever) continue;
        // After a ride arriving at 08:00 the next train can leave at 08:01 at the earliest; after
        // a walk it can leave at 08:00.
        long ready = ea[c.from] + (ptr[c.from].kind == Ptr::Ride ? kChangeSecs : 0);
        if (ready > c.dep) continue;
        boarded[c.run] = idx;
      }
      if (!reach(c.to, c.arr, Ptr{Ptr::Ride, boarded[c.run], idx, 0})) continue;
      for (const Walk& w : net_.walks[c.to]) reach(w.to, c.arr + w.secs, Ptr{Ptr::Walk, c.to, -1, c.arr});
    }

    Journey j;
    if (bestAt < 0) {
      // Either walking straight there wins, or nothing rides there at all.
      j.legs.push_back(Leg{true, -1, -1, -1, t, t + directSecs_});
      return j;
    }
    if (egress_[bestAt] > 0) j.legs.push_back(Leg{true, -1, bestAt, -1, ea[bestAt], best});
    for (int s = bestAt, guard = 0; guard < 64; ++guard) {
      const Ptr p = ptr[s];
      if (p.kind == Ptr::Access) {
        // Starting at the station itself means a walk of no length, which is not shown as a leg.
        if (p.time != ea[s]) j.legs.push_back(Leg{true, -1, -1, s, p.time, ea[s]});
        break;
      }
      if (p.kind == Ptr::Walk) {
        long secs = walkSecs(p.a, s);
        j.legs.push_back(Leg{true, -1, p.a, s, p.time, p.time + secs});
        s = p.a;
        continue;
      }
      const Connection &in = cs[p.a], &out = cs[p.b];
      j.legs.push_back(Leg{false, out.route, in.from, out.to, in.dep, out.arr});
      s = in.from;
    }
    std::reverse(j.legs.begin(), j.legs.end());
    alignWalks(j);
    return j;
  }

 private:
  struct Ptr {
    enum Kind { Access, Walk, Ride } kind = Access;
    int a = -1, b = -1;  // Walk: the station walked from; Ride: boarding and alighting connection
    long time = 0;       // when the walk started
  };

  // For a station: itself and its transfer links. For a geo place: every station within 800 m, or
  // else the single nearest within 2000 m, or none.
  std::vector<Walk> reachable(const Place& p) const {
    if (p.station >= 0) {
      std::vector<Walk> out{Walk{p.station, 0}};
      out.insert(out.end(), net_.walks[p.station].begin(), net_.walks[p.station].end());
      return out;
    }
    std::vector<Walk> out;
    for (std::size_t i = 0; i < net_.stations.size(); ++i) {
      double d = DistanceMetres(p.lat, p.lon, net_.stations[i].lat, net_.stations[i].lon);
      if (d <= kAccessMetres) out.push_back(Walk{static_cast<int>(i), WalkSecs(d)});
    }
    if (out.empty()) {
      if (auto s = nearestStation(net_, p.lat, p.lon, kFarAccessMetres)) {
        const Station& st = net_.stations[*s];
        out.push_back(Walk{*s, WalkSecs(DistanceMetres(p.lat, p.lon, st.lat, st.lon))});
      }
    }
    return out;
  }

  long walkSecs(int a, int b) const {
    for (const Walk& w : net_.walks[a]) {
      if (w.to == b) return w.secs;
    }
    return 0;
  }

  // A walk to the first train ends as the train leaves, not as early as
  // possible: nobody wants to wait on the platform for the planner's sake.
  static void alignWalks(Journey& j) {
    auto firstRide = std::find_if(j.legs.begin(), j.legs.end(), [](const Leg& l) { return !l.walk; });
    if (firstRide == j.legs.end()) return;
    long next = firstRide->dep;
    // Goes backwards from the train: a 5-minute walk begun at 08:00 for a train at 08:12 becomes
    // 08:07 to 08:12. Plan relies on the later departure when it looks for the next journey.
    for (auto it = std::make_reverse_iterator(firstRide); it != j.legs.rend(); ++it) {
      long len = it->arr - it->dep;
      it->arr = next;
      it->dep = next - len;
      next = it->dep;
    }
  }

  const Network& net_;
  std::vector<Walk> access_;
  std::vector<long> egress_;  // walk from a station to the destination, -1: too far
  long directSecs_ = 0;
  bool directNear_ = false;
};

// The latest departure in [0, hi] that still arrives by `by`.
std::optional<Journey> latestArriving(const Planner& p, long hi, long by) {
  // If even a start at 0 arrives too late, nothing fits. The bisection below counts on a later
  // start never arriving sooner, and takes about 17 scans for a range of 86400 seconds.
  if (hi < 0 || p.Earliest(0).Arr() > by) return std::nullopt;
  long lo = 0;  // invariant: leaving at lo arrives in time
  while (lo < hi) {
    // Rounds up: with lo 5 and hi 6 it tries 6. Rounding down would try 5 again and never end.
    long mid = lo + (hi - lo + 1) / 2;
    if (p.Earliest(mid).Arr() <= by) lo = mid;
    else hi = mid - 1;
  }
  return p.Earliest(lo);
}

void writeJourney(JsonWriter& w, const Network& net, const Journey& j, const Place& from, const Place& to) {
  int rides = 0;
  for (const Leg& l : j.legs) rides += l.walk ? 0 : 1;
  w.BeginObject()
      .Field("departureSecs", j.Dep())
      .Field("arrivalSecs", j.Arr())
      .Field("durationSecs", j.Arr() - j.Dep())
      .Field("transferCount", std::max(0, rides - 1));
  w.Key("legs").BeginArray();
  for (const Leg& l : j.legs) {
    w.BeginObject().Field("kind", l.walk ? "walk" : "ride");
    if (l.walk) {
      w.Field("mode", "walk");
    } else {
      const Route& r = net.routes[l.route];
      w.Field("routeName", r.name).Field("mode", r.mode).Field("headsign", r.headsign);
    }
    auto stop = [&](std::string_view key, int s, const Place& own) {
      if (s < 0) writeStop(w, key, own.id, own.name);
      else writeStop(w, key, net.stations[s].id, net.stations[s].name);
    };
    stop("from", l.from, from);
    stop("to", l.to, to);
    w.Field("departureSecs", l.dep).Field("arrivalSecs", l.arr).EndObject();
  }
  w.EndArray().EndObject();
}

const char* typeWord(PlanType t) {
  switch (t) {
    case PlanType::Arrival: return "arrival";
    case PlanType::First: return "first";
    case PlanType::Last: return "last";
    default: return "departure";
  }
}

}  // namespace

Reply Suggest(const Network& net, std::string_view query, int limit) {
  std::string_view q = query;
  constexpr std::string_view kEki = "駅";
  // Longer than the suffix, not equal: a query of 駅 alone is kept and searched as it is.
  if (q.size() > kEki.size() && q.substr(q.size() - kEki.size()) == kEki) q.remove_suffix(kEki.size());
  const std::string kana = toHiragana(q);

  std::vector<std::pair<int, int>> hits;  // rank, station
  if (!q.empty()) {
    for (std::size_t i = 0; i < net.stations.size(); ++i) {
      const Station& s = net.stations[i];
      int r = std::min(matchRank(s.name, q), matchRank(s.kana, kana));
      if (r < 3) hits.emplace_back(r, static_cast<int>(i));
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.first < b.first; });
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(limit);

  JsonWriter w;
  w.BeginObject().Key("stations").BeginArray();
  for (auto [rank, i] : hits) {
    const Station& s = net.stations[i];
    w.BeginObject()
        .Field("id", s.id)
        .Field("name", s.name)
        .Field("nameKana", s.kana)
        .Field("feedId", s.feedId)
        .Field("feedName", s.feedId)
        .Field("kind", s.kind);
    w.Key("lat").Double(s.lat).Key("lon").Double(s.lon).EndObject();
  }
  w.EndArray().EndObject();
  return Reply{200, w.Take()};
}

Reply Departures(const Network& net, const Place& at, const std::string& date, long secs, int limit) {
  std::optional<int> station = at.station;
  // The wider limit for plans does not apply here: past 800 m the answer is 404.
  if (at.station < 0) station = nearestStation(net, at.lat, at.lon, kAccessMetres);
  if (!station) return failure(404, "no station near " + at.id);

  JsonWriter w;
  w.BeginObject()
      .Field("stationId", net.stations[*station].id)
      .Field("date", date)
      .Field("timezone", kTimezone);
  w.Key("departures").BeginArray();
  const auto& cs = net.connections;
  // The search runs on into the second service day, so departureSecs can exceed 86400.
  auto it = std::lower_bound(cs.begin(), cs.end(), secs, [](const Connection& c, long v) { return c.dep < v; });
  for (int n = 0; it != cs.end() && n < limit; ++it) {
    if (it->from != *station) continue;
    const Route& r = net.routes[it->route];
    w.BeginObject()
        .Field("routeName", r.name)
        .Field("mode", r.mode)
        .Field("headsign", r.headsign)
        .Field("departureSecs", it->dep)
        .EndObject();
    ++n;
  }
  w.EndArray().EndObject();
  return Reply{200, w.Take()};
}

// On success the Reply is a default one, which the callers recognise by its status 200, and only
// then is place filled in.
Reply ResolvePlace(const Network& net, std::string_view text, Place& place) {
  constexpr std::string_view kGeo = "geo:";
  if (text.substr(0, kGeo.size()) == kGeo) {
    std::string_view rest = text.substr(kGeo.size());
    std::size_t comma = rest.find(',');
    double lat = 0, lon = 0;
    auto parse = [](std::string_view s, double& v) {
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    if (comma == std::string_view::npos || !parse(rest.substr(0, comma), lat) ||
        !parse(rest.substr(comma + 1), lon) || lat < -90 || lat > 90 || lon < -180 || lon > 180) {
      return failure(400, "bad place: " + std::string(text) + " (want geo:LAT,LON)");
    }
    // Station -1 is what tells Planner and Departures to look for stations nearby.
    place = Place{std::string(text), "地点 " + std::string(rest), lat, lon, -1};
    return Reply{};
  }
  std::optional<int> s = net.FindStation(text);
  if (!s) return failure(404, "unknown station: " + std::string(text));
  const Station& st = net.stations[*s];
  place = Place{st.id, st.name, st.lat, st.lon, *s};
  return Reply{};
}

// date is only echoed: the timetable is the same for every date. secs is ignored for first and
// last, which start at 0 and end at 28:00.
Reply Plan(const Network& net, const Place& from, const Place& to, const std::string& date, long secs,
           PlanType type, int count) {
  if (from.id == to.id) return failure(400, "from and to are the same place");
  Planner p(net, from, to);
  std::vector<Journey> found;
  if (type == PlanType::Departure || type == PlanType::First) {
    long t = type == PlanType::First ? 0 : secs;
    while (static_cast<int>(found.size()) < count) {
      found.push_back(p.Earliest(t));
      if (found.back().WalkOnly()) break;  // walking takes as long at any time
      // alignWalks has made this the latest start for that first train, so one second later gives
      // a different journey. After the last train Earliest returns a plain walk, which ends the
      // loop above.
      t = found.back().Dep() + 1;
    }
  } else {
    long by = type == PlanType::Last ? kServiceDayEnd : secs;
    long hi = by;
    while (static_cast<int>(found.size()) < count) {
      std::optional<Journey> j = latestArriving(p, hi, by);
      if (!j) break;
      found.push_back(*j);
      if (j->WalkOnly()) break;
      // The next one must arrive earlier, so it cannot be this one again.
      by = j->Arr() - 1;
      // An earlier arrival never needs a later start, so the range can shrink to here.
      hi = j->Dep();
    }
    std::reverse(found.begin(), found.end());
  }

  JsonWriter w;
  w.BeginObject().Field("date", date).Field("type", typeWord(type)).Field("timezone", kTimezone);
  writeStop(w, "from", from.id, from.name);
  writeStop(w, "to", to.id, to.name);
  w.Key("journeys").BeginArray();
  for (const Journey& j : found) writeJourney(w, net, j, from, to);
  w.EndArray().EndObject();
  return Reply{200, w.Take()};
}

}  // namespace sample
