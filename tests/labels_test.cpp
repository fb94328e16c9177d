/*
 * Checks the functions that turn service data into display text: operator, mode and search type
 * names into Japanese labels, and seconds of a service day into a clock time. Each test is a table
 * of inputs and exact outputs. For the label functions, a name without a label must come through
 * readable instead of failing.
 */
#include <gtest/gtest.h>

#include <climits>

#include "kivuro/feed.hpp"
#include "kivuro/mode.hpp"
#include "kivuro/plantype.hpp"
#include "kivuro/timefmt.hpp"

namespace {

struct Case {
  std::string in, want;
};

// The prefix is cut, the name before the first ASCII space is looked up, and the rest stays as a
// qualifier unless it is 分割 followed by ASCII digits alone. So "Tobu   分割12  " gives 東武, while the
// full-width digit in "分割３" keeps its qualifier. An ideographic space is trimmed around a
// qualifier but does not separate one.
TEST(FeedLabel, OperatorNamesAndQualifiers) {
  const std::string p = "odpt.Operator:";
  const Case cases[] = {
      {p + "JR-East", "JR東日本"},
      {p + "JR-East 分割3", "JR東日本"},
      {p + "Tobu   分割12  ", "東武"},
      {p + "Toei 分割", "都営 分割"},
      {p + "Toei 分割３", "都営 分割３"},
      {p + "Toei 分割2 北", "都営 分割2 北"},
      {p + "Keio 高尾線", "京王 高尾線"},
      {p + "Keio \u3000高尾線\u3000", "京王 高尾線"},
      {p + "Keio\u3000分割1", "Keio\u3000分割1"},
      {p + "Foo", "Foo"},
      {p + "Foo Bar", "Foo Bar"},
      {p + "jr-east", "jr-east"},
      {p + " JR-East", " JR-East"},
      {p, ""},
      {"odpt.Operator", "odpt.Operator"},
      {"ODPT.Operator:Toei", "ODPT.Operator:Toei"},
      {"都営バス", "都営バス"},
      {"", ""},
      {p + "TWR", "りんかい線"},
      {p + "MIR 分割0\n", "つくばエクスプレス"},
      {p + "TokyoMetro \t分割1 \t", "東京メトロ"},
  };
  for (const auto& c : cases) EXPECT_EQ(kivuro::FeedLabel(c.in), c.want) << "feed name: " << c.in;
}

// Keys match whole and by case, with no trimming; anything else is returned unchanged.
TEST(ModeLabel, ExactKeysOnly) {
  const Case cases[] = {
      {"rail", "電車"},       {"train", "電車"},      {"subway", "地下鉄"},   {"metro", "地下鉄"},
      {"bus", "バス"},        {"tram", "路面電車"},   {"streetcar", "路面電車"}, {"ferry", "フェリー"},
      {"boat", "フェリー"},   {"monorail", "モノレール"}, {"cablecar", "ケーブルカー"},
      {"funicular", "ケーブルカー"}, {"gondola", "ロープウェイ"}, {"walk", "徒歩"},
      {"Bus", "Bus"},         {"BUS", "BUS"},         {" bus", " bus"},       {"bus ", "bus "},
      {"cable_car", "cable_car"}, {"cable car", "cable car"}, {"trolleybus", "trolleybus"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kivuro::ModeLabel(c.in), c.want) << "mode: " << c.in;
}

TEST(TypeLabel, ExactKeysOnly) {
  const Case cases[] = {
      {"departure", "出発"}, {"arrival", "到着"},       {"first", "始発"},
      {"last", "終電"},      {"Departure", "Departure"}, {"departures", "departures"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kivuro::TypeLabel(c.in), c.want) << "type: " << c.in;
}

// Days are floored, not truncated: -1 is second 86399 of day -1, hence "23:59(-1d)", and 190800 is
// 2 days plus 18000 seconds, "05:00(+2d)". Day 0 has no suffix. INT64_MIN is included because
// negating it would overflow.
TEST(FormatServiceSeconds, FloorsToTheDayAndDropsSeconds) {
  const struct {
    std::int64_t in;
    std::string want;
  } cases[] = {
      {0, "00:00"},
      {59, "00:00"},
      {3599, "00:59"},
      {30600, "08:30"},
      {86399, "23:59"},
      {86400, "00:00(+1d)"},
      {87000, "00:10(+1d)"},
      {90000, "01:00(+1d)"},
      {190800, "05:00(+2d)"},
      {1000000, "13:46(+11d)"},
      {-1, "23:59(-1d)"},
      {-60, "23:59(-1d)"},
      {-3600, "23:00(-1d)"},
      {-86400, "00:00(-1d)"},
      {-86401, "23:59(-2d)"},
      {INT64_MAX, "15:30(+106751991167300d)"},
      {INT64_MIN, "08:29(-106751991167301d)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kivuro::FormatServiceSeconds(c.in), c.want) << "seconds: " << c.in;
}

}  // namespace
