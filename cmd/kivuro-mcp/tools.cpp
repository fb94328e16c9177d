#include "tools.hpp"

#include "json/writer.hpp"
#include "kivuro/client.hpp"
#include "present/board.hpp"
#include "present/print.hpp"
#include "views.hpp"

namespace mcpcmd {
namespace {

using mcp::Param;
using mcp::ToolResult;
using mcp::Value;

// What a station may be, for the model: said once, in every tool that takes
// one.
#define KIVURO_STATION_FORMS                                                                               \
  "A station is given as its Japanese name (渋谷, 新宿駅), in kana (しぶや), or as anything containing a " \
  "colon, which is used unchanged without a lookup: a station identifier from suggest_stations, or "       \
  "coordinates as geo:LAT,LON (geo:35.6812,139.7671)."

// The most that a call may ask for: far more than an answer for a person
// needs, and bounded so that one call cannot ask the service for a day's
// board or a list that fills a model's context many times over. At least
// one is asked for: the service takes 0 and less as no limit at all. The
// tools keep no more than was asked for of what the service sends.
constexpr std::int64_t kMostStations = 100;
constexpr std::int64_t kMostDepartures = 1000;
constexpr std::int64_t kMostJourneys = 20;

constexpr std::string_view kDate = "Service date as YYYYMMDD (20250401); today when left out.";
constexpr std::string_view kTime = "Time of day as HH:MM or HH:MM:SS (08:30); now when left out.";

constexpr std::string_view kPlanTypes[] = {"departure", "arrival", "first", "last"};

// Every tool only reads from the service: a call changes nothing, so a second
// one with the same arguments does no more, and the service is outside the
// program.
constexpr mcp::Hints kReadsTheService{.readOnly = true, .destructive = false, .idempotent = true, .openWorld = true};

constexpr Param kSuggestParams[] = {
    {.name = "query", .description = "Station name or the start of it, in Japanese or kana (渋谷, しぶや).", .required = true},
    {.name = "limit", .type = Param::Type::Integer, .description = "Most stations to return.", .intDefault = 10,
     .minimum = 1, .maximum = kMostStations},
};

constexpr Param kBoardParams[] = {
    {.name = "station", .description = "The station. " KIVURO_STATION_FORMS, .required = true},
    {.name = "date", .description = kDate, .digitsAsText = true},
    {.name = "time", .description = kTime, .digitsAsText = true},
    {.name = "limit", .type = Param::Type::Integer, .description = "Most departures to return.", .intDefault = 20,
     .minimum = 1, .maximum = kMostDepartures},
};

constexpr Param kPlanParams[] = {
    {.name = "from", .description = "Where the journey starts. " KIVURO_STATION_FORMS, .required = true},
    {.name = "to", .description = "Where the journey ends, in the same forms as from.", .required = true},
    {.name = "date", .description = kDate, .digitsAsText = true},
    {.name = "time", .description = kTime, .digitsAsText = true},
    {.name = "type",
     .description = "departure: leave at the time; arrival: arrive by the time; first: the first service of "
                    "the day; last: the last service of the day.",
     .textDefault = "departure",
     .choices = kPlanTypes},
    {.name = "num", .type = Param::Type::Integer, .description = "Number of journeys to return.", .intDefault = 3,
     .minimum = 1, .maximum = kMostJourneys},
};

// Compact JSON text, as the structured content carries it.
std::string compact(std::string json) {
  mcp::Compact(json);
  return json;
}

template <class Record>
std::string recordJSON(const Record& r) {
  json::Writer w;
  json::WriteRecord(w, kivuro::DescOf(r), &r);
  return compact(std::move(w.Text()));
}

// Where the tools ask: each call has a client of its own over one shared
// cache, so calls one after another reuse one connection (and TLS
// session), as the requests of one kivuro command do, and calls at the same
// time each have a connection of their own, which they keep for the calls
// after them (see http::SharedCache).
struct Service {
  std::string baseURL;
  std::shared_ptr<http::SharedCache> cache;

  kivuro::Client client() const { return kivuro::NewClient(baseURL, http::Options{.shared = cache}); }
};

// Keeps the first most items of a list, where a service sent more than it
// was asked for.
template <class T>
void cut(json::List<T>& list, std::int64_t most) {
  if (list && list->size() > static_cast<std::size_t>(most)) list->resize(static_cast<std::size_t>(most));
}

// A place containing a colon is used as it is: no station was chosen.
bool looked(const std::string& place) { return place.find(':') == std::string::npos; }

Value stationSchema() { return mcp::SchemaOf(kivuro::DescOf(kivuro::Station{})); }

Value outputSchema(const json::RecordDesc& desc, std::initializer_list<std::string_view> resolvedKeys) {
  Value schema = mcp::SchemaOf(desc);
  if (resolvedKeys.size() == 0) return schema;
  Value props = Value::Object();
  for (std::string_view k : resolvedKeys) props.Set(std::string(k), stationSchema());
  Value resolved = Value::Object();
  resolved.Set("type", Value::String("object"))
      .Set("description",
           Value::String("The station that each name was resolved to; left out for a place given with a colon."))
      .Set("properties", std::move(props));
  // Not required: absent for a place given with a colon.
  Value p = *schema.Find("properties");
  p.Set("resolved", std::move(resolved));
  schema.Set("properties", std::move(p));
  return schema;
}

ToolResult suggest(kivuro::Client& client, const context::Context& ctx, const mcp::ArgsOf<kSuggestParams>& a) {
  auto [stations, err] = client.Suggest(ctx, a.Get<"query">(), a.Get<"limit">());
  if (err) return ToolResult::Error(err.text());
  cut(stations, a.Get<"limit">());
  present::TextSink text;
  present::printSuggest(text, kivuro::Items(stations));
  ToolResult r;
  r.texts.push_back(std::move(text.text));
  r.structured = compact(kivuro::ToJSON(kivuro::SuggestResponse{std::move(stations)}));
  return r;
}

ToolResult board(kivuro::Client& client, const context::Context& ctx, const mcp::ArgsOf<kBoardParams>& a) {
  const std::string& place = a.Get<"station">();
  auto station = client.ResolveStation(ctx, place);
  if (station.err) return ToolResult::Error(station.err.text());
  const present::BoardQuery q{station.ID, a.Get<"date">(), a.Get<"time">(), a.Get<"limit">()};
  std::string text, json;
  if (auto err = present::BoardOutputs(ctx, client, q, text, json)) return ToolResult::Error(err.text());
  ToolResult r;
  r.texts.push_back(std::move(text));
  mcp::Compact(json);
  // The indented text it was made as is a half longer: not kept.
  json.shrink_to_fit();
  r.structured = std::move(json);
  if (looked(place)) {
    std::string resolved = "{}";
    mcp::AppendMember(resolved, "station", recordJSON(station.chosen));
    mcp::AppendMember(r.structured, "resolved", resolved);
  }
  return r;
}

ToolResult plan(kivuro::Client& client, const context::Context& ctx, const mcp::ArgsOf<kPlanParams>& a) {
  const std::string &from = a.Get<"from">(), &to = a.Get<"to">();
  auto pair = client.ResolveStationPair(ctx, from, to);
  if (pair.err) return ToolResult::Error(pair.err.text());
  auto [p, err] = client.Plan(ctx, pair.From.ID, pair.To.ID, a.Get<"date">(), a.Get<"time">(), a.Get<"type">(),
                              a.Get<"num">());
  if (err) return ToolResult::Error(err.text());
  cut(p.Journeys, a.Get<"num">());
  present::TextSink text;
  present::printPlan(text, p);
  ToolResult r;
  r.texts.push_back(std::move(text.text));
  if (kivuro::PlanIsWalkOnly(p)) r.texts.emplace_back(present::kWalkOnlyNotice);
  r.structured = compact(kivuro::ToJSON(p));
  std::string resolved = "{}";
  if (looked(from)) mcp::AppendMember(resolved, "from", recordJSON(pair.From));
  if (looked(to)) mcp::AppendMember(resolved, "to", recordJSON(pair.To));
  if (resolved != "{}") mcp::AppendMember(r.structured, "resolved", resolved);
  return r;
}

// A tool's call: the tool runs with a client of its own, and the result
// says how many requests it made to the service.
template <const auto& Params>
auto withClient(std::shared_ptr<const Service> service,
                ToolResult (*tool)(kivuro::Client&, const context::Context&, const mcp::ArgsOf<Params>&)) {
  return [service = std::move(service), tool](const context::Context& c, const mcp::Args& a) {
    kivuro::Client client = service->client();
    ToolResult r = tool(client, c, mcp::ArgsOf<Params>(a));
    r.serviceRequests = client.Requests();
    return r;
  };
}

// The views of MCP Apps hosts: a tool names the one that shows its result.
constexpr std::string_view kViewMimeType = "text/html;profile=mcp-app";
constexpr std::string_view kBoardView = "ui://kivuro/departure-board";
constexpr std::string_view kJourneyView = "ui://kivuro/journey";

Value viewOf(std::string_view uri) {
  return Value::Object().Set("ui", Value::Object().Set("resourceUri", Value::String(std::string(uri))));
}

// What a view asks of its host: a border around it, and nothing else (no
// network, no permissions), so the host's strictest policy suits it.
Value viewMeta() { return Value::Object().Set("ui", Value::Object().Set("prefersBorder", Value::Bool(true))); }

}  // namespace

std::vector<mcp::Resource> Resources() {
  return {
      {.uri = kBoardView,
       .name = "departure-board",
       .title = "Departure board",
       .description = "The departures of departure_board drawn as a station's display: time, mode, line and "
                      "direction, in Japanese.",
       .mimeType = kViewMimeType,
       .text = views::Board(),
       .meta = viewMeta()},
      {.uri = kJourneyView,
       .name = "journey",
       .title = "Journey",
       .description = "The journeys of plan_journey drawn as timelines: each leg's times, mode, line, stops and "
                      "platforms, walks as walks.",
       .mimeType = kViewMimeType,
       .text = views::Journey(),
       .meta = viewMeta()},
  };
}

std::vector<mcp::Tool> Tools(const std::string& baseURL) {
  const auto service = std::make_shared<const Service>(Service{baseURL, http::SharedCache::New()});
  std::vector<mcp::Tool> tools;
  tools.push_back({
      .name = "suggest_stations",
      .title = "Find stations",
      .hints = kReadsTheService,
      .description =
          "Finds stations in Japan whose name matches a typed name, best match first. Use it when a name is "
          "ambiguous or misspelt, or to get a station's identifier. The text lists one station per line: name, "
          "kana and operator (in Japanese), tab-separated; the structured result has each station's id, name, "
          "kana, feed (operator) and coordinates.",
      .params = kSuggestParams,
      .outputSchema = outputSchema(kivuro::DescOf(kivuro::SuggestResponse{}), {}),
      .call = withClient<kSuggestParams>(service, suggest),
  });
  tools.push_back({
      .name = "departure_board",
      .title = "Departure board",
      .hints = kReadsTheService,
      .description =
          "Lists the next departures from a station in Japan: use it for questions like \"when is the next "
          "train from 渋谷\". " KIVURO_STATION_FORMS
          " The name is resolved to the best-matching station (see resolved in the structured result). The "
          "text has one departure per line: time (HH:MM, with (+1d) for a time on the next day), mode and "
          "route with its destination, in Japanese; the structured result has the same departures with "
          "their times in seconds from the start of the service day.",
      .params = kBoardParams,
      .outputSchema = outputSchema(kivuro::DescOf(kivuro::DeparturesResponse{}), {"station"}),
      .call = withClient<kBoardParams>(service, board),
      .meta = viewOf(kBoardView),
  });
  tools.push_back({
      .name = "plan_journey",
      .title = "Plan a journey",
      .hints = kReadsTheService,
      .description =
          "Plans journeys by public transport in Japan between two places: use it for questions like \"how do "
          "I get from 新宿 to 東京 by 9:00\" (type arrival, time 09:00). " KIVURO_STATION_FORMS
          " The text gives, in Japanese, each journey's times, duration in minutes and number of transfers, "
          "then its legs (walks as 徒歩); a second text item says when only walking was found. The structured "
          "result has the same journeys with times in seconds from the start of the service day, and the "
          "stations the names were resolved to.",
      .params = kPlanParams,
      .outputSchema = outputSchema(kivuro::DescOf(kivuro::PlanResponse{}), {"from", "to"}),
      .call = withClient<kPlanParams>(service, plan),
      .meta = viewOf(kJourneyView),
  });
  return tools;
}

mcp::Info ServerInfo() {
  return {.name = "kivuro",
          .version = KIVURO_VERSION,
          .instructions =
              "Public transport in Japan from the kivuro service: find stations (suggest_stations), the next "
              "departures from a station (departure_board), and journeys between two places (plan_journey). "
              "Station names may be Japanese, kana, an identifier, or geo:LAT,LON. Times are Japan's local time.",
          .title = "kivuro: public transport in Japan",
          .icons = Icons()};
}

}  // namespace mcpcmd
