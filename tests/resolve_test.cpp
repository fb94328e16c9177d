// Choosing a pair of stations from two candidate lists.
#include <gtest/gtest.h>

#include "kivuro/client.hpp"

namespace {

using kivuro::Station;

Station st(std::string id, std::string kind, std::string feed) {
  Station s;
  s.ID = std::move(id);
  s.Kind = std::move(kind);
  s.FeedID = std::move(feed);
  return s;
}

TEST(PickFeedPair, Cases) {
  const Station A_rail_f1 = st("A", "station", "f1"), B_rail_f2 = st("B", "station", "f2");
  const Station C_rail_f2 = st("C", "station", "f2"), D_rail_f1 = st("D", "station", "f1");
  const Station A_other_f1 = st("A", "bus_stop", "f1"), D_other_f1 = st("D", "bus_stop", "f1");
  const Station C_rail_f3 = st("C", "station", "f3"), D_rail_f3 = st("D", "station", "f3");
  const Station C_other_f2 = st("C", "bus_stop", "f2");
  const Station A_other_none = st("A", "", ""), B_other_f1 = st("B", "", "f1");
  const Station C_other_none = st("C", "", ""), D_other_f1b = st("D", "", "f1");
  const Station colon = st("geo:35.6,139.7", "", "");
  const struct {
    std::string name;
    std::vector<Station> from, to;
    std::string want;  // origin id + destination id
  } cases[] = {
      {"shared rail feed, origin list leads", {A_rail_f1, B_rail_f2}, {C_rail_f2, D_rail_f1}, "AD"},
      {"first rail stations beat a shared feed of others", {A_other_f1, B_rail_f2}, {C_rail_f3, D_other_f1}, "BC"},
      {"no origin rail: shared feed of all", {A_other_f1}, {C_rail_f2, D_other_f1}, "AD"},
      {"empty feed ids never match", {A_other_none, B_other_f1}, {C_other_none, D_other_f1b}, "BD"},
      {"nothing matches: first of each", {A_other_f1}, {C_other_f2, D_rail_f3}, "AC"},
      {"built colon station takes the first destination", {colon}, {C_other_f2, D_rail_f3}, "geo:35.6,139.7C"},
      {"Kind must be exactly station", {st("A", "Station", "f1"), st("B", "station ", "f2")},
       {st("C", "station", "f9"), st("D", "x", "f2")}, "BD"},
  };
  for (const auto& c : cases) {
    const auto [a, b] = kivuro::pickFeedPair(c.from, c.to);
    EXPECT_EQ(a.ID + b.ID, c.want) << c.name;
  }
}

TEST(PickFeedPair, SameListOnBothSides) {
  const struct {
    std::string name;
    std::vector<Station> list;
    std::string want;
  } cases[] = {
      {"first rail with a feed", {st("A", "bus", "f1"), st("B", "station", ""), st("C", "station", "f2")}, "C"},
      {"first rail", {st("A", "bus", "f1"), st("B", "station", ""), st("C", "station", "")}, "B"},
      {"first with a feed", {st("A", "bus", ""), st("B", "bus", "f1")}, "B"},
      {"first", {st("A", "bus", ""), st("B", "bus", "")}, "A"},
  };
  for (const auto& c : cases) {
    const auto [a, b] = kivuro::pickFeedPair(c.list, c.list);
    EXPECT_EQ(a.ID, c.want) << c.name;
    EXPECT_EQ(b.ID, c.want) << c.name;
  }
}

}  // namespace
