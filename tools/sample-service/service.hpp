// The three answers of the sample service, computed from a Network.
#pragma once

#include <string>
#include <string_view>

#include "network.hpp"

namespace sample {

// An HTTP answer: a JSON body on 200, a short text otherwise.
struct Reply {
  int status = 200;
  std::string body;
};

inline constexpr const char* kTimezone = "Asia/Tokyo";

// A place in a plan: a station id, or "geo:lat,lon".
struct Place {
  std::string id, name;
  double lat = 0, lon = 0;
  int station = -1;  // -1 for a geo place
};

enum class PlanType { Departure, Arrival, First, Last };

Reply Suggest(const Network& net, std::string_view query, int limit);

// `secs` counts from the start of the service day `date` (YYYYMMDD).
Reply Departures(const Network& net, const Place& at, const std::string& date, long secs, int limit);

// Resolves a place text; the Reply is set (400 or 404) when it cannot.
Reply ResolvePlace(const Network& net, std::string_view text, Place& place);

Reply Plan(const Network& net, const Place& from, const Place& to, const std::string& date, long secs,
           PlanType type, int count);

}  // namespace sample
