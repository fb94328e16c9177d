/*
 * Turns calls into GET requests against the service and the JSON answers into records, and chooses
 * stations for typed names. Field tables at the top drive both decoding and output, and descOf
 * picks the table from the record's type. Suggest, Plan and DeparturesEach build a query and hand
 * it to get, which streams the body through a decoder and returns either the record or an error.
 * ResolveStation and ResolveStationPair sit on Suggest; the pair version passes both candidate
 * lists to pickFeedPair. The request counter is the state that get changes in the client.
 */
#include "kivuro/client.hpp"

#include <algorithm>
#include <array>

#include "json/decoder.hpp"
#include "json/writer.hpp"
#include "unicode/utf8.hpp"

namespace kivuro {
namespace {

using namespace json;

extern const RecordDesc kStation, kStopRef, kDeparture, kLeg, kJourney;

// The quoted names are the JSON keys. Renaming a member leaves the JSON as it is, while changing a
// string changes what is read and written.
constexpr std::array kStationFields{
    Text<&Station::ID>("id"),
    Text<&Station::Name>("name"),
    Text<&Station::NameKana>("nameKana", true),
    Text<&Station::FeedID>("feedId"),
    Text<&Station::FeedName>("feedName"),
    Text<&Station::Kind>("kind", true),
    Double<&Station::Lat>("lat", true),
    Double<&Station::Lon>("lon", true),
};
constexpr RecordDesc kStation{"Station", kStationFields, &Clear<Station>};
static_assert(Describes<Station>(kStation));

constexpr std::array kSuggestFields{ListOf<&SuggestResponse::Stations>("stations", &kStation)};
constexpr RecordDesc kSuggest{"SuggestResponse", kSuggestFields, &Clear<SuggestResponse>};
static_assert(Describes<SuggestResponse>(kSuggest));

// One table serves four fields: both ends of a leg and both ends of a plan. A change here shows in
// all of them.
constexpr std::array kStopRefFields{
    Text<&StopRef::ID>("id"),
    Text<&StopRef::Name>("name"),
    Text<&StopRef::PlatformCode>("platformCode", true),
};
constexpr RecordDesc kStopRef{"StopRef", kStopRefFields, &Clear<StopRef>};
static_assert(Describes<StopRef>(kStopRef));

// Text and number fields only, which json::ElementWriter calls flat. A nested record or list here
// would make its Flat() false.
constexpr std::array kDepartureFields{
    Text<&Departure::RouteName>("routeName"),
    Text<&Departure::Mode>("mode"),
    Text<&Departure::Headsign>("headsign", true),
    Int<&Departure::DepartureSecs>("departureSecs"),
};
constexpr RecordDesc kDeparture{"Departure", kDepartureFields, &Clear<Departure>};
static_assert(Describes<Departure>(kDeparture));

// The list must stay last: departuresField takes it with back(), so a field added after it would
// be streamed in its place.
constexpr std::array kDeparturesFields{
    Text<&DeparturesResponse::StationID>("stationId"),
    Text<&DeparturesResponse::Date>("date"),
    Text<&DeparturesResponse::Timezone>("timezone"),
    ListOf<&DeparturesResponse::Departures>("departures", &kDeparture),
};
constexpr RecordDesc kDepartures{"DeparturesResponse", kDeparturesFields, &Clear<DeparturesResponse>};
// The list a long board streams through (DeparturesEach).
const FieldDesc& departuresField() { return kDeparturesFields.back(); }
static_assert(Describes<DeparturesResponse>(kDepartures));

constexpr std::array kLegFields{
    Text<&Leg::Kind>("kind"),
    Text<&Leg::RouteName>("routeName", true),
    Text<&Leg::Mode>("mode", true),
    Text<&Leg::Headsign>("headsign", true),
    Record<&Leg::From>("from", &kStopRef),
    Record<&Leg::To>("to", &kStopRef),
    Int<&Leg::DepartureSecs>("departureSecs"),
    Int<&Leg::ArrivalSecs>("arrivalSecs"),
};
constexpr RecordDesc kLeg{"Leg", kLegFields, &Clear<Leg>};
static_assert(Describes<Leg>(kLeg));

constexpr std::array kJourneyFields{
    Int<&Journey::DepartureSecs>("departureSecs"),
    Int<&Journey::ArrivalSecs>("arrivalSecs"),
    Int<&Journey::DurationSecs>("durationSecs"),
    Int<&Journey::TransferCount>("transferCount"),
    ListOf<&Journey::Legs>("legs", &kLeg),
};
constexpr RecordDesc kJourney{"Journey", kJourneyFields, &Clear<Journey>};
static_assert(Describes<Journey>(kJourney));

// Tables nest by address: a plan points to the journey table, that one to legs, and legs to stops.
constexpr std::array kPlanFields{
    Text<&PlanResponse::Date>("date"),
    Text<&PlanResponse::Type>("type"),
    Text<&PlanResponse::Timezone>("timezone"),
    Record<&PlanResponse::From>("from", &kStopRef),
    Record<&PlanResponse::To>("to", &kStopRef),
    ListOf<&PlanResponse::Journeys>("journeys", &kJourney),
};
constexpr RecordDesc kPlan{"PlanResponse", kPlanFields, &Clear<PlanResponse>};
static_assert(Describes<PlanResponse>(kPlan));

// The one place where an answer record meets its field table.
const RecordDesc& descOf(const SuggestResponse&) { return kSuggest; }
// The argument serves overload choice alone and its contents are not read, so a record that is
// still empty will do.
const RecordDesc& descOf(const DeparturesResponse&) { return kDepartures; }
const RecordDesc& descOf(const PlanResponse&) { return kPlan; }
const RecordDesc& descOf(const Station&) { return kStation; }

template <class R>
std::string toJSON(const R& r) {
  Writer w;
  WriteRecord(w, descOf(r), &r);
  // Text() returns a reference to the local writer's string; the move hands its buffer over
  // instead of copying a long answer.
  return std::move(w.Text());
}

constexpr char kHex[] = "0123456789ABCDEF";

// The byte must be unsigned: a negative char would index before kHex. 0xE9 gives 0xE and 0x9,
// written %E9.
void percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Plain ASCII ranges, independent of the locale. Bytes of 0x80 and up fail, so each byte of a
// multibyte character is escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Form encoding, for queries only: a space becomes + and a real + becomes %2B, so the two stay
// distinct. 駅 becomes %E9%A7%85.
void appendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      percent(out, c);
    }
  }
}

constexpr std::size_t kFailureBodyLimit = 65536;

constexpr std::string_view kNotFound = "駅が見つかりません: ";

// An exact, case-sensitive match; a station with an empty Kind is not rail.
bool isRail(const Station& s) { return s.Kind == "station"; }

}  // namespace

Error FromJSON(std::string_view text, SuggestResponse& r) { return Decode(text, descOf(r), &r); }
Error FromJSON(std::string_view text, DeparturesResponse& r) { return Decode(text, descOf(r), &r); }
Error FromJSON(std::string_view text, PlanResponse& r) { return Decode(text, descOf(r), &r); }

std::string ToJSON(const SuggestResponse& r) { return toJSON(r); }
std::string ToJSON(const DeparturesResponse& r) { return toJSON(r); }
std::string ToJSON(const PlanResponse& r) { return toJSON(r); }

// True as well for a plan with no journeys, or journeys with no legs, since only a leg of another
// kind makes it false. A caller that must tell "nothing found" from "walk only" has to look at the
// list itself.
bool PlanIsWalkOnly(const PlanResponse& plan) {
  for (const Journey& j : Items(plan.Journeys)) {
    for (const Leg& leg : Items(j.Legs)) {
      if (leg.Kind != "walk") return false;
    }
  }
  return true;
}

const json::RecordDesc& DescOf(const DeparturesResponse& r) { return descOf(r); }
const json::RecordDesc& DescOf(const Station& r) { return descOf(r); }
const json::RecordDesc& DescOf(const SuggestResponse& r) { return descOf(r); }
const json::RecordDesc& DescOf(const PlanResponse& r) { return descOf(r); }

// Taken by value because it is sorted in place. Only keys are compared and the sort is not stable,
// so pairs with the same key may come out in either order. {to: B, from: "A b"} gives
// from=A+b&to=B.
std::string EncodeQuery(Client::Query query) {
  std::sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
    // Testing the output works as the "not first" check because every pair writes at least its
    // equals sign, even with an empty key and value.
    if (!out.empty()) out += '&';
    appendQueryEscaped(out, key);
    out += '=';
    appendQueryEscaped(out, value);
  }
  return out;
}

// For one path segment: a slash becomes %2F, so an identifier cannot split the path, and a space
// becomes %20, since + stands for itself here.
std::string EscapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

Client NewClient(std::string baseURL) { return NewClient(std::move(baseURL), http::Options{}); }

Client NewClient(std::string baseURL, http::Options options) {
  if (baseURL.empty()) baseURL = kDefaultBaseURL;
  // Only after the emptiness test: "///" becomes "", not the default.
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return Client(std::move(baseURL), std::move(options));
}

// Sends one request and sorts the outcome into three: a decoded record, a transport error, or an
// error made of the service's status and body. The status decides, chunk by chunk, whether bytes
// go to the decoder or to the failure text.
template <Answer R>
Error Client::get(const context::Context& ctx, const std::string& path, Query query, R& into,
                  const json::ListSink* sink) {
  std::string url = baseURL + path;
  if (!query.empty()) {
    url += '?';
    url += EncodeQuery(std::move(query));
  }
  // Built on the first call and shared by all later ones, whatever client makes them.
  static const std::vector<std::string> headers{"Accept: application/json", std::string("User-Agent: ") + kUserAgent};

  // The decoder writes straight into the caller's record, which is why a broken transfer has to
  // clear it below.
  RecordDecoder decoder(descOf(into), &into, sink ? *sink : json::ListSink{});
  // Stays true until Write reports that it wants no more, so true after the request means the
  // value may be incomplete.
  bool decoding = true;
  std::string failure;  // the start of a failure body
  http::Head head;
  // Counted before the request is made, so that one that fails counts too.
  ++requests;
  Error err = httpClient.Get(ctx, url, headers, head, [&](const http::Head& h, std::string_view chunk) {
    if (h.status < 200 || h.status > 299) {
      // The size never passes the limit, so the subtraction cannot wrap. With 65000 bytes held, a
      // chunk of 1000 gives its first 536, and the false returned next ends the reading.
      failure.append(chunk.substr(0, kFailureBodyLimit - failure.size()));
      return failure.size() < kFailureBodyLimit;
    }
    // Once the first value is complete nothing more is read or waited for:
    // what follows it is not looked at, however long it is or however long
    // the service keeps the body open.
    decoding = decoder.Write(chunk);
    return decoding;
  });
  const bool success = head.status >= 200 && head.status <= 299;
  // A failure after the first value was complete changes nothing: the rest
  // would not have been looked at. Earlier in a 2xx body it has filled part
  // of the record, which must then read as empty. A failure body is used as
  // far as it came.
  if (err && !(success && !decoding)) {
    if (success || !head.final) {
      into = R{};
      return err;
    }
  }
  if (success) return decoder.Finish();
  // A view into failure, which must stay alive and unchanged until the message is built.
  const std::string_view trimmed = unicode::TrimSpace(failure);
  // The reason phrase and the body are the service's words, not ours.
  Error failed = Error::New("kivuro api ");
  failed.AppendReceived(head.statusText);
  // A body of nothing but white space adds no colon, leaving the status text alone.
  if (!trimmed.empty()) failed.Append(": ").AppendReceived(trimmed);
  return failed;
}

// The template's body is in this file, so other files can link only to the instances named here. A
// new Answer type needs a line here and a descOf overload.
template Error Client::get(const context::Context&, const std::string&, Query, SuggestResponse&,
                          const json::ListSink*);
template Error Client::get(const context::Context&, const std::string&, Query, DeparturesResponse&,
                          const json::ListSink*);
template Error Client::get(const context::Context&, const std::string&, Query, PlanResponse&,
                          const json::ListSink*);

std::pair<List<Station>, Error> Client::Suggest(const context::Context& ctx, const std::string& query,
                                                std::int64_t limit) {
  Query q{{"q", query}};
  // Zero or a negative limit is not sent, which leaves the number to the service.
  if (limit > 0) q.emplace_back("limit", std::to_string(limit));
  SuggestResponse r;
  Error err = get(ctx, "/api/v1/locations/suggest", std::move(q), r);
  return {std::move(r.Stations), std::move(err)};
}

std::pair<PlanResponse, Error> Client::Plan(const context::Context& ctx, const std::string& from,
                                            const std::string& to, const std::string& date,
                                            const std::string& time, const std::string& planType,
                                            std::int64_t numItineraries) {
  // Both ends are sent even when empty; the other parameters only when set. The order here does
  // not matter, as EncodeQuery sorts by key.
  Query q{{"from", from}, {"to", to}};
  if (!date.empty()) q.emplace_back("date", date);
  if (!time.empty()) q.emplace_back("time", time);
  if (!planType.empty()) q.emplace_back("type", planType);
  if (numItineraries > 0) q.emplace_back("numItineraries", std::to_string(numItineraries));
  PlanResponse r;
  Error err = get(ctx, "/api/v1/plan", std::move(q), r);
  return {std::move(r), std::move(err)};
}

std::pair<DeparturesResponse, Error> Client::DeparturesEach(const context::Context& ctx,
                                                            const std::string& stationID, const std::string& date,
                                                            const std::string& time, std::int64_t limit,
                                                            const DepartureSink& sink) {
  Query q;
  if (!date.empty()) q.emplace_back("date", date);
  if (!time.empty()) q.emplace_back("time", time);
  if (limit > 0) q.emplace_back("limit", std::to_string(limit));
  // One record reused for the departures: a sink that wants to keep one must copy it during the
  // call.
  Departure scratch;
  // Refers to scratch and to the caller's sink, both of which live until get has returned. The
  // field is the table's own entry, not a copy.
  const json::ListSink listSink{
      &departuresField(), &scratch,
      [&](const void* element) { sink.each(*static_cast<const Departure*>(element)); }, sink.restart};
  DeparturesResponse r;
  Error err = get(ctx, "/api/v1/stations/" + EscapePathSegment(stationID) + "/departures", std::move(q), r,
                  &listSink);
  return {std::move(r), std::move(err)};
}

// Asks for one suggestion and takes the first, so the name returned is the service's spelling and
// not what was typed.
Client::Resolved Client::ResolveStation(const context::Context& ctx, const std::string& query) {
  // A colon marks an identifier or coordinates (geo:...): used as it is.
  if (query.find(':') != std::string::npos) return {query, query, {}};
  auto [list, err] = Suggest(ctx, query, 1);
  if (err) return {{}, {}, std::move(err)};
  const auto& stations = Items(list);
  if (stations.empty()) return {{}, {}, Error::New(std::string(kNotFound) + query)};
  return {stations.front().ID, stations.front().Name, {}, stations.front()};
}

// An identifier becomes a single station with no kind and no feed. In pickFeedPair it therefore
// never counts as rail and never shares a feed, and the last fallback pairs it with the other
// side's first candidate.
std::pair<std::vector<Station>, Error> Client::candidates(const context::Context& ctx, const std::string& query) {
  if (query.find(':') != std::string::npos) {
    Station s;
    s.ID = query;
    s.Name = query;
    return {{std::move(s)}, {}};
  }
  auto [list, err] = Suggest(ctx, query, 10);
  if (err) return {{}, std::move(err)};
  if (Items(list).empty()) return {{}, Error::New(std::string(kNotFound) + query)};
  // The list is present here, since the test above has ruled out an absent one.
  return {std::move(*list), {}};
}

// The ends are looked up in turn, and a failure of the first saves the second request. Neither
// list is empty when pickFeedPair gets it.
Client::ResolvedPair Client::ResolveStationPair(const context::Context& ctx, const std::string& fromQuery,
                                                const std::string& toQuery) {
  auto [from, errFrom] = candidates(ctx, fromQuery);
  if (errFrom) return {{}, {}, std::move(errFrom)};
  auto [to, errTo] = candidates(ctx, toQuery);
  if (errTo) return {{}, {}, std::move(errTo)};
  auto [a, b] = pickFeedPair(from, to);
  return {std::move(a), std::move(b), {}};
}

// Keeps the order of the list, which pickFeedPair relies on when it takes the front one.
std::vector<Station> railStations(const std::vector<Station>& list) {
  std::vector<Station> out;
  std::copy_if(list.begin(), list.end(), std::back_inserter(out), isRail);
  return out;
}

// The order of a weighs more than that of b: feeds F1, F2 against F2, F1 give the F1 pair, a's
// first with b's second.
FeedPair sharedFeed(const std::vector<Station>& a, const std::vector<Station>& b) {
  for (const Station& x : a) {
    // Without this, two stations lacking a feed would match on the empty text.
    if (x.FeedID.empty()) continue;
    for (const Station& y : b) {
      if (x.FeedID == y.FeedID) return {x, y, true};
    }
  }
  return {};
}

// Tries rail stations sharing a feed, then the first rail station of each side, then any stations
// sharing a feed, then the first of each. Rail outranks a shared feed: with a bus stop in F1 on
// both sides and rail in F2 and F3, the rail pair is taken.
std::pair<Station, Station> pickFeedPair(const std::vector<Station>& from, const std::vector<Station>& to) {
  const auto railFrom = railStations(from), railTo = railStations(to);
  if (auto p = sharedFeed(railFrom, railTo); p.found) return {p.From, p.To};
  if (!railFrom.empty() && !railTo.empty()) return {railFrom.front(), railTo.front()};
  // Reached only when at least one side has no rail station.
  if (auto p = sharedFeed(from, to); p.found) return {p.From, p.To};
  // Callers never pass an empty list; answer with zero stations if one does.
  return {from.empty() ? Station{} : from.front(), to.empty() ? Station{} : to.front()};
}

}  // namespace kivuro
