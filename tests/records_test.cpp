// The service records read from JSON and written back: the decoding rules
// and the exact output form of each record.
#include <gtest/gtest.h>

#include "kivuro/client.hpp"

namespace {

using kivuro::FromJSON;
using kivuro::ToJSON;

struct Case {
  std::string name, body, wantErr, wantJSON;
};

template <class R>
void checkAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    R r;
    const auto err = FromJSON(c.body, r);
    EXPECT_EQ(err ? err.text() : "<none>", c.wantErr) << c.name;
    EXPECT_EQ(ToJSON(r), c.wantJSON) << c.name;
  }
}

const std::string kNullStations = "{\n  \"stations\": null\n}";
const std::string kNoStations = "{\n  \"stations\": []\n}";

TEST(Records, SuggestDecoding) {
  const std::string oneStation =
      "{\n  \"stations\": [\n    {\n      \"id\": \"s1\",\n      \"name\": \"渋谷\",\n      \"feedId\": \"\",\n"
      "      \"feedName\": \"\"\n    }\n  ]\n}";
  checkAll<kivuro::SuggestResponse>({
      {"null body", "null", "<none>", kNullStations},
      {"missing list", "{}", "<none>", kNullStations},
      {"null list", R"({"stations": null})", "<none>", kNullStations},
      {"empty list", R"({"stations": []})", "<none>", kNoStations},
      {"empty body", "", "json: end of input", kNullStations},
      {"white space only", " \r\n\t", "json: end of input", kNullStations},
      {"cut off", R"({"stations": [{"id": "s1")", "json: unexpected end of input", kNullStations},
      {"not JSON", "<html>", "json: syntax error at offset 0", kNullStations},
      {"trailing text ignored", R"({"stations": []} {"x": garbage)", "<none>", kNoStations},
      {"keys in other case", R"({"STATIONS": [{"ID": "s1", "Name": "渋谷"}]})", "<none>", oneStation},
      {"long s and Kelvin sign fold", "{\"\u017ftations\": [{\"id\": \"s1\", \"name\": \"渋谷\", \"\u212aind\": null}]}",
       "<none>", oneStation},
      {"exact and folded keys: last wins", R"({"stations": [{"id": "s1", "name": "x", "NAME": "渋谷"}]})", "<none>",
       oneStation},
      {"unknown keys at any depth",
       R"({"meta": {"a": [1, {"b": null}]}, "stations": [{"id": "s1", "extra": [[{}]], "name": "渋谷"}], "z": 1})",
       "<none>", oneStation},
      {"array at the top", "[]", "json: cannot unmarshal array into value of type SuggestResponse", kNullStations},
      {"string at the top", R"("x")", "json: cannot unmarshal string into value of type SuggestResponse",
       kNullStations},
      {"object for a list", R"({"stations": {}})",
       "json: cannot unmarshal object into field SuggestResponse.stations of type []Station", kNullStations},
      {"null and mismatched elements stay zero", R"({"stations": [null, 5, {"id": "s1"}]})",
       "json: cannot unmarshal number 5 into field SuggestResponse.stations of type Station",
       "{\n  \"stations\": [\n    {\n      \"id\": \"\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n      \"feedName\": "
       "\"\"\n    },\n    {\n      \"id\": \"\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n      \"feedName\": "
       "\"\"\n    },\n    {\n      \"id\": \"s1\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n      \"feedName\": "
       "\"\"\n    }\n  ]\n}"},
      {"invalid UTF-8 kept as U+FFFD", "{\"stations\": [{\"id\": \"s1\", \"name\": \"\xe6\xb8\xff\"}]}", "<none>",
       "{\n  \"stations\": [\n    {\n      \"id\": \"s1\",\n      \"name\": \"\ufffd\ufffd\ufffd\",\n      \"feedId\": "
       "\"\",\n      \"feedName\": \"\"\n    }\n  ]\n}"},
  });
}

TEST(Records, StationOutputLeavesOutEmptyOptionalFields) {
  checkAll<kivuro::SuggestResponse>({
      {"all fields",
       R"({"stations": [{"id": "a&b", "name": "<渋谷>", "nameKana": "しぶや", "feedId": "f1", "feedName": "odpt.Operator:JR-East", "kind": "station", "lat": 35.658, "lon": 139.7016}]})",
       "<none>",
       "{\n  \"stations\": [\n    {\n      \"id\": \"a\\u0026b\",\n      \"name\": \"\\u003c渋谷\\u003e\",\n"
       "      \"nameKana\": \"しぶや\",\n      \"feedId\": \"f1\",\n      \"feedName\": \"odpt.Operator:JR-East\",\n"
       "      \"kind\": \"station\",\n      \"lat\": 35.658,\n      \"lon\": 139.7016\n    }\n  ]\n}"},
      {"zero coordinates, negative zero too", R"({"stations": [{"id": "x", "lat": 0, "lon": -0.0}]})", "<none>",
       "{\n  \"stations\": [\n    {\n      \"id\": \"x\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n"
       "      \"feedName\": \"\"\n    }\n  ]\n}"},
      {"double forms", R"({"stations": [{"id": "x", "lat": 1e-7, "lon": 1e21}]})", "<none>",
       "{\n  \"stations\": [\n    {\n      \"id\": \"x\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n"
       "      \"feedName\": \"\",\n      \"lat\": 1e-7,\n      \"lon\": 1e+21\n    }\n  ]\n}"},
      {"double out of range", R"({"stations": [{"id": "x", "lat": 1e400, "lon": 1e-400}]})",
       "json: cannot unmarshal number 1e400 into field Station.lat of type float64",
       "{\n  \"stations\": [\n    {\n      \"id\": \"x\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n"
       "      \"feedName\": \"\"\n    }\n  ]\n}"},
  });
}

TEST(Records, DeparturesTypeErrorsKeepTheRest) {
  const auto board = [](const std::string& secs) {
    return "{\n  \"stationId\": \"s1\",\n  \"date\": \"20261216\",\n  \"timezone\": \"Asia/Tokyo\",\n"
           "  \"departures\": [\n    {\n      \"routeName\": \"\",\n      \"mode\": \"\",\n"
           "      \"departureSecs\": " +
           secs + "\n    },\n    {\n      \"routeName\": \"本線\",\n      \"mode\": \"rail\",\n"
                  "      \"headsign\": \"西駅行\",\n      \"departureSecs\": 30600\n    }\n  ]\n}";
  };
  const std::string head = R"({"stationId": "s1", "date": "20261216", "timezone": "Asia/Tokyo", "departures": [)";
  const std::string tail = R"(, {"routeName": "本線", "mode": "rail", "headsign": "西駅行", "departureSecs": 30600}]})";
  const std::string field = "field Departure.departureSecs of type int64";
  checkAll<kivuro::DeparturesResponse>({
      {"fraction", head + R"({"departureSecs": 3.5})" + tail, "json: cannot unmarshal number 3.5 into " + field,
       board("0")},
      {"exponent", head + R"({"departureSecs": 1e3})" + tail, "json: cannot unmarshal number 1e3 into " + field,
       board("0")},
      {"string", head + R"({"departureSecs": "30600"})" + tail, "json: cannot unmarshal string into " + field,
       board("0")},
      {"beyond 64 bits", head + R"({"departureSecs": 9223372036854775808})" + tail,
       "json: cannot unmarshal number 9223372036854775808 into " + field, board("0")},
      {"bool for text", head + R"({"routeName": true, "departureSecs": -1})" + tail,
       "json: cannot unmarshal bool into field Departure.routeName of type string", board("-1")},
      {"lowest int64", head + R"({"departureSecs": -9223372036854775808})" + tail, "<none>",
       board("-9223372036854775808")},
      {"first type error wins", head + R"({"departureSecs": "x", "mode": 1})" + tail,
       "json: cannot unmarshal string into " + field, board("0")},
      {"null fields stay empty", head + R"({"routeName": null, "departureSecs": null})" + tail, "<none>", board("0")},
  });
}

TEST(Records, PlanOutput) {
  const std::string body = R"({
    "date": "20261216", "type": "departure", "timezone": "Asia/Tokyo",
    "from": {"id": "a", "name": "東駅", "platformCode": "1"}, "to": {"id": "b", "name": "西駅"},
    "journeys": [
      {"departureSecs": 30600, "arrivalSecs": 33300, "durationSecs": 2700, "transferCount": 0, "legs": [
        {"kind": "ride", "routeName": "本線", "mode": "rail", "headsign": "西駅行",
         "from": {"id": "a", "name": "東駅"}, "to": {"id": "c", "name": "中央駅"},
         "departureSecs": 30600, "arrivalSecs": 32700},
        {"kind": "walk", "routeName": "", "mode": "", "from": {}, "to": null,
         "departureSecs": 32700, "arrivalSecs": 33300}]},
      {"departureSecs": 1, "arrivalSecs": 2, "durationSecs": 1, "transferCount": 0, "legs": []},
      {"departureSecs": 1, "arrivalSecs": 2, "durationSecs": 1, "transferCount": 0}
    ]})";
  const std::string want = R"({
  "date": "20261216",
  "type": "departure",
  "timezone": "Asia/Tokyo",
  "from": {
    "id": "a",
    "name": "東駅",
    "platformCode": "1"
  },
  "to": {
    "id": "b",
    "name": "西駅"
  },
  "journeys": [
    {
      "departureSecs": 30600,
      "arrivalSecs": 33300,
      "durationSecs": 2700,
      "transferCount": 0,
      "legs": [
        {
          "kind": "ride",
          "routeName": "本線",
          "mode": "rail",
          "headsign": "西駅行",
          "from": {
            "id": "a",
            "name": "東駅"
          },
          "to": {
            "id": "c",
            "name": "中央駅"
          },
          "departureSecs": 30600,
          "arrivalSecs": 32700
        },
        {
          "kind": "walk",
          "from": {
            "id": "",
            "name": ""
          },
          "to": {
            "id": "",
            "name": ""
          },
          "departureSecs": 32700,
          "arrivalSecs": 33300
        }
      ]
    },
    {
      "departureSecs": 1,
      "arrivalSecs": 2,
      "durationSecs": 1,
      "transferCount": 0,
      "legs": []
    },
    {
      "departureSecs": 1,
      "arrivalSecs": 2,
      "durationSecs": 1,
      "transferCount": 0,
      "legs": null
    }
  ]
})";
  checkAll<kivuro::PlanResponse>({{"two journeys", body, "<none>", want}});
}

// Nesting is counted over the whole body, the top-level object being level
// 1, ignored values included; the limit does not depend on the stack.
TEST(Records, DeepNesting) {
  // level - 1 containers under the key, so the deepest is at `level`.
  // {"key": <first><open>...null...<close><last><rest>}, `level` levels deep.
  const auto nest = [](std::string key, std::size_t level, std::string open, std::string close, std::string rest,
                       std::string first = "", std::string last = "") {
    std::string body = "{\"" + key + "\": " + first;
    const std::size_t n = level - 1 - (first.empty() ? 0 : 1);
    for (std::size_t i = 0; i < n; ++i) body += open;
    body += "null";
    for (std::size_t i = 0; i < n; ++i) body += close;
    return body + last + rest + "}";
  };
  const std::string oneEmptyStation =
      "{\n  \"stations\": [\n    {\n      \"id\": \"\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n"
      "      \"feedName\": \"\"\n    }\n  ]\n}";
  checkAll<kivuro::SuggestResponse>({
      {"10000 levels of arrays, ignored", nest("x", 10000, "[", "]", ", \"stations\": []"), "<none>", kNoStations},
      {"10000 levels of objects, ignored", nest("x", 10000, "{\"a\": ", "}", ", \"stations\": []"), "<none>",
       kNoStations},
      {"10000 levels of arrays in a list",
       nest("stations", 10000, "[", "]", ""),
       "json: cannot unmarshal array into field SuggestResponse.stations of type Station", oneEmptyStation},
      {"10000 levels of objects in a list", nest("stations", 10000, "{\"x\": ", "}", "", "[", "]"), "<none>",
       oneEmptyStation},
      // The 10001st opening bracket is the error, at its own offset.
      {"10001 levels of arrays, ignored", nest("x", 10001, "[", "]", ", \"stations\": []"),
       "json: exceeded max depth at offset 10005", kNullStations},
      {"10001 levels of objects, ignored", nest("x", 10001, "{\"a\": ", "}", ", \"stations\": []"),
       "json: exceeded max depth at offset 60000", kNullStations},
      {"10001 levels of arrays in a list", nest("stations", 10001, "[", "]", ""),
       "json: exceeded max depth at offset 10012", kNullStations},
      {"10001 levels of objects in a list", nest("stations", 10001, "{\"x\": ", "}", "", "[", "]"),
       "json: exceeded max depth at offset 60002", kNullStations},
      {"100000 levels", nest("x", 100000, "[", "]", ""), "json: exceeded max depth at offset 10005", kNullStations},
      {"cut off deep", R"({"x": )" + std::string(100000, '{'), "json: syntax error at offset 7", kNullStations},
  });
  // A known field of a nested record, nested on past its type.
  kivuro::PlanResponse plan;
  const auto err = FromJSON(nest("from", 10000, "{\"name\": ", "}", ""), plan);
  EXPECT_EQ(err ? err.text() : "<none>", "json: cannot unmarshal object into field StopRef.name of type string");
  EXPECT_EQ(ToJSON(plan), ToJSON(kivuro::PlanResponse{}));
  EXPECT_EQ(FromJSON(nest("from", 10001, "{\"name\": ", "}", "").substr(0, 100), plan).text(),
            "json: unexpected end of input");
  EXPECT_EQ(FromJSON(nest("from", 10001, "{\"name\": ", "}", ""), plan).text(),
            "json: exceeded max depth at offset 90000");
}

// Escapes of UTF-16 surrogates that are not half of a valid pair become
// U+FFFD, and an escape that did not complete a pair is read again on its
// own; the rest of the body decodes as usual.
TEST(Records, LoneSurrogates) {
  const auto station = [](const std::string& id) {
    return "{\n  \"stations\": [\n    {\n      \"id\": \"" + id +
           "\",\n      \"name\": \"x\",\n      \"feedId\": \"\",\n      \"feedName\": \"\"\n    }\n  ]\n}";
  };
  const auto body = [](const std::string& escaped) {
    return R"({"x": ")" + escaped + R"(", "stations": [{"id": ")" + escaped + R"(", "name": "x"}]})";
  };
  checkAll<kivuro::SuggestResponse>({
      {"leading alone", body(R"(\ud800)"), "<none>", station("\ufffd")},
      {"trailing alone", body(R"(\udc00)"), "<none>", station("\ufffd")},
      {"leading, then a character", body(R"(\ud800x)"), "<none>", station("\ufffdx")},
      {"leading, then another escape", body(R"(\ud800\u0041)"), "<none>", station("\ufffdA")},
      {"leading, then a short escape", body(R"(\ud800\n)"), "<none>", station("\ufffd\\n")},
      {"leading, then a pair", body(R"(\ud800\ud800\udc00)"), "<none>", station("\ufffd\U00010000")},
      {"trailing, then leading", body(R"(\udc00\ud800)"), "<none>", station("\ufffd\ufffd")},
      {"leading at the end", body(R"(a\uDBFF)"), "<none>", station("a\ufffd")},
      {"a valid pair", body(R"(\ud83d\ude00)"), "<none>", station("\U0001F600")},
      {"in a key", R"({"stations\ud800": [], "\udfff": 1})", "<none>", kNullStations},
      {"a bad hex digit is still an error", body(R"(\ud800\u12G4)"), "json: expected hex digit at offset 17",
       kNullStations},
  });
}

// Numbers under keys that match no field are checked for form only; in a
// double field, one past the range of a double is that field's type error.
TEST(Records, NumbersOfAnySize) {
  const auto coords = [](const std::string& lat) {
    return "{\n  \"stations\": [\n    {\n      \"id\": \"x\",\n      \"name\": \"\",\n      \"feedId\": \"\",\n"
           "      \"feedName\": \"\"," +
           (lat.empty() ? "" : "\n      \"lat\": " + lat + ",") + "\n      \"lon\": 139.7\n    }\n  ]\n}";
  };
  const std::string huge = "0.4e006699999999999999999999999999";
  const std::string station = R"({"stations": [{"id": "x", "lat": )";
  checkAll<kivuro::SuggestResponse>({
      {"huge exponent, ignored", R"({"stations":[], "x": )" + huge + "}", "<none>", kNoStations},
      {"tiny exponent, ignored", R"({"x": [-1e-99999999999999999999], "stations":[]})", "<none>", kNoStations},
      {"long integer, ignored", R"({"x": {"y": 123456789012345678901234567890}, "stations":[]})", "<none>",
       kNoStations},
      {"huge exponent in a double field", station + huge + R"(, "lon": 139.7}]})",
       "json: cannot unmarshal number " + huge + " into field Station.lat of type float64", coords("")},
      {"negative and huge", station + R"(-1e400, "lon": 139.7}]})",
       "json: cannot unmarshal number -1e400 into field Station.lat of type float64", coords("")},
      {"tiny exponent reads as zero", station + R"(1e-99999999999999999999, "lon": 139.7}]})", "<none>", coords("")},
      {"below the least double", station + R"(-2e-324, "lon": 139.7}]})", "<none>", coords("")},
      {"the least double", station + R"(3e-324, "lon": 139.7}]})", "<none>", coords("5e-324")},
      {"many digits", station + "0." + std::string(400, '0') + "1e400" + R"(, "lon": 139.7})" + "]}", "<none>",
       coords("0.1")},
  });
}

TEST(PlanIsWalkOnly, Cases) {
  const auto leg = [](std::string kind) {
    kivuro::Leg l;
    l.Kind = std::move(kind);
    return l;
  };
  const auto journey = [](std::vector<kivuro::Leg> legs, bool present = true) {
    kivuro::Journey j;
    if (present) j.Legs = std::move(legs);
    return j;
  };
  const struct {
    std::string name;
    json::List<kivuro::Journey> journeys;
    bool want;
  } cases[] = {
      {"no list", std::nullopt, true},
      {"empty list", std::vector<kivuro::Journey>{}, true},
      {"walks only", std::vector{journey({leg("walk"), leg("walk")}), journey({}, false)}, true},
      {"one ride anywhere", std::vector{journey({leg("walk")}), journey({leg("walk"), leg("bus")})}, false},
      {"Walk is a ride", std::vector{journey({leg("Walk")})}, false},
      {"walking is a ride", std::vector{journey({leg("walking")})}, false},
      {"empty kind is a ride", std::vector{journey({leg("")})}, false},
  };
  for (const auto& c : cases) {
    kivuro::PlanResponse p;
    p.Journeys = c.journeys;
    EXPECT_EQ(kivuro::PlanIsWalkOnly(p), c.want) << c.name;
  }
}

}  // namespace
