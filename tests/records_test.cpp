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

TEST(Records, DeepNesting) {
  const auto nested = [](std::size_t depth) {
    return R"({"x": )" + std::string(depth, '[') + std::string(depth, ']') + R"(, "stations": []})";
  };
  checkAll<kivuro::SuggestResponse>({
      {"990 levels in an ignored value", nested(990), "<none>", kNoStations},
      // Far deeper than any answer: refused before it can exhaust the stack.
      {"100000 levels", nested(100000), "json: too deep at offset 1005", kNullStations},
      {"cut off deep", R"({"x": )" + std::string(100000, '{'), "json: syntax error at offset 7", kNullStations},
  });
}

}  // namespace
