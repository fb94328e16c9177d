// The sample network: stations, the generated timetable and walking links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sample {

inline constexpr long kDaySecs = 86400;

struct Station {
  std::string id, name, kana, feedId, kind;
  double lat = 0, lon = 0;
};

// One direction of one line, as riders see it.
struct Route {
  std::string name, mode, headsign;
};

// One train between two neighbouring stops. `run` names the physical train,
// so that a loop train going past its first stop stays one ride.
struct Connection {
  int from = 0, to = 0;
  long dep = 0, arr = 0;
  int run = 0, route = 0;
};

struct Walk {
  int to = 0;
  long secs = 0;
};

struct Network {
  std::vector<Station> stations;
  std::vector<Route> routes;
  std::vector<Connection> connections;  // by departure; two service days
  std::vector<std::vector<Walk>> walks;  // per station, to stations nearby
  int runCount = 0;

  std::optional<int> FindStation(std::string_view id) const;
};

// Reads the format of data/network.txt; throws std::runtime_error naming the
// line on anything it cannot use.
Network LoadNetwork(std::string_view text);

double DistanceMetres(double lat1, double lon1, double lat2, double lon2);
long WalkSecs(double metres);

// Stations close enough to walk between them instead of riding.
inline constexpr double kTransferMetres = 600;

}  // namespace sample
