// The kivuro service as this program sees it: the records of its answers,
// the client that fetches them, and the rules that turn typed names into
// stations.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"
#include "http/client.hpp"
#include "json/schema.hpp"

namespace json {
struct ListSink;
}

namespace kivuro {

using errors::Error;
using json::List;

// The service's identifier and display name of a place, with its feed.
struct Station {
  std::string ID;
  std::string Name;
  std::string NameKana;
  std::string FeedID;
  std::string FeedName;
  std::string Kind;
  double Lat = 0;
  double Lon = 0;
};

struct SuggestResponse {
  List<Station> Stations;
};

struct StopRef {
  std::string ID;
  std::string Name;
  std::string PlatformCode;
};

struct Departure {
  std::string RouteName;
  std::string Mode;
  std::string Headsign;
  std::int64_t DepartureSecs = 0;  // service seconds
};

struct DeparturesResponse {
  std::string StationID;
  std::string Date;
  std::string Timezone;
  List<Departure> Departures;
};

struct Leg {
  std::string Kind;
  std::string RouteName;
  std::string Mode;
  std::string Headsign;
  StopRef From;
  StopRef To;
  std::int64_t DepartureSecs = 0;
  std::int64_t ArrivalSecs = 0;
};

struct Journey {
  std::int64_t DepartureSecs = 0;
  std::int64_t ArrivalSecs = 0;
  std::int64_t DurationSecs = 0;
  std::int64_t TransferCount = 0;
  List<Leg> Legs;
};

struct PlanResponse {
  std::string Date;
  std::string Type;
  std::string Timezone;
  StopRef From;
  StopRef To;
  List<Journey> Journeys;
};

// An absent list reads as an empty one everywhere but in JSON output.
template <class T>
const std::vector<T>& Items(const List<T>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

// Whether no journey of the plan rides anything: the service answers so
// where it has no timetable near the places asked for.
bool PlanIsWalkOnly(const PlanResponse& plan);

// The records the service answers with, one per endpoint.
template <class R>
concept Answer =
    std::same_as<R, SuggestResponse> || std::same_as<R, DeparturesResponse> || std::same_as<R, PlanResponse>;

// Reads a record from a whole JSON text by the rules the client streams
// with.
Error FromJSON(std::string_view text, SuggestResponse& r);
Error FromJSON(std::string_view text, DeparturesResponse& r);
Error FromJSON(std::string_view text, PlanResponse& r);

// The records as indented JSON (no trailing newline).
std::string ToJSON(const SuggestResponse& r);
std::string ToJSON(const DeparturesResponse& r);
std::string ToJSON(const PlanResponse& r);

// The field table a record is read and written by, for output that writes
// a record in parts (a long board's departures as they arrive).
const json::RecordDesc& DescOf(const DeparturesResponse& r);
// The same for the other records: kivuro-mcp writes its output schemas from
// them.
const json::RecordDesc& DescOf(const Station& r);
const json::RecordDesc& DescOf(const SuggestResponse& r);
const json::RecordDesc& DescOf(const PlanResponse& r);

inline constexpr const char* kDefaultBaseURL = "https://api.kivuro.jp";
// Sent with every request. The service knows the client by it, so it stays
// as it is when the program's version changes.
inline constexpr const char* kUserAgent = "kivuro/0.1";

class Client {
 public:
  // Made once per run; an empty text gives the default endpoint.
  friend Client NewClient(std::string baseURL);
Client NewClient(std::string baseURL, http::Options options);
  // The same over HTTP options of the caller's (a shared connection cache).
  friend Client NewClient(std::string baseURL, http::Options options);

  const std::string& BaseURL() const { return baseURL; }
  // The requests made to the service so far, failed ones too; a redirect
  // followed is part of its request.
  int Requests() const { return requests; }

  // The list is absent when the service sent none.
  [[nodiscard]] std::pair<List<Station>, Error> Suggest(const context::Context& ctx, const std::string& query,
                                                        std::int64_t limit);
  [[nodiscard]] std::pair<PlanResponse, Error> Plan(const context::Context& ctx, const std::string& from,
                                                    const std::string& to, const std::string& date,
                                                    const std::string& time, const std::string& planType,
                                                    std::int64_t numItineraries);
  // Takes a board's departures one at a time as they arrive (see
  // DeparturesEach). restart: the departures taken so far no longer count
  // (the answer gave its list twice; the second one stands).
  struct DepartureSink {
    std::function<void(const Departure&)> each;
    std::function<void()> restart;
  };
  // A station's board, with each departure handed to the sink as soon as it
  // has arrived instead of kept in the answer's list, which is left empty
  // (or absent when the service sent null): a long board costs no memory.
  // When an error is returned, nothing handed over counts.
  [[nodiscard]] std::pair<DeparturesResponse, Error> DeparturesEach(const context::Context& ctx,
                                                                    const std::string& stationID,
                                                                    const std::string& date,
                                                                    const std::string& time, std::int64_t limit,
                                                                    const DepartureSink& sink);

  struct [[nodiscard]] Resolved {
    std::string ID;
    std::string Name;
    Error err;
    Station chosen = {};  // the suggestion taken; empty for a query used as it is
  };
  Resolved ResolveStation(const context::Context& ctx, const std::string& query);

  struct [[nodiscard]] ResolvedPair {
    Station From;
    Station To;
    Error err;
  };
  ResolvedPair ResolveStationPair(const context::Context& ctx, const std::string& fromQuery,
                                  const std::string& toQuery);

  // Package-internal; public so the tests can reach it. A 2xx body is
  // decoded into the answer record; any other status is the service error.
  using Query = std::vector<std::pair<std::string, std::string>>;
  template <Answer R>
  Error get(const context::Context& ctx, const std::string& path, Query query, R& into,
            const json::ListSink* sink = nullptr);
  [[nodiscard]] std::pair<std::vector<Station>, Error> candidates(const context::Context& ctx,
                                                                  const std::string& query);

 private:
  Client(std::string base, http::Options options) : baseURL(std::move(base)), httpClient(std::move(options)) {}
  std::string baseURL;
  http::Client httpClient;
  int requests = 0;
};

Client NewClient(std::string baseURL);
Client NewClient(std::string baseURL, http::Options options);

// Station choice, exposed for tests.
std::vector<Station> railStations(const std::vector<Station>& list);
struct FeedPair {
  Station From;
  Station To;
  bool found = false;
};
FeedPair sharedFeed(const std::vector<Station>& a, const std::vector<Station>& b);
std::pair<Station, Station> pickFeedPair(const std::vector<Station>& from, const std::vector<Station>& to);

// Query and path encoding, exposed for tests.
std::string EncodeQuery(Client::Query query);
std::string EscapePathSegment(std::string_view s);

}  // namespace kivuro
