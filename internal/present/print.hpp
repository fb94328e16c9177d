// The text that the commands print, for any sink with Own (the program's
// own words and layout) and Received (text as the service sent it): a
// terminal stream, or a string that kivuro-mcp hands to its client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivuro/client.hpp"
#include "kivuro/feed.hpp"
#include "kivuro/plantype.hpp"
#include "kivuro/timefmt.hpp"
#include "unicode/utf8.hpp"

namespace present {

// Collects the text as a stream into a pipe would receive it: every byte
// unchanged.
struct TextSink {
  std::string text;
  void Own(std::string_view s) { text.append(s); }
  void Received(std::string_view s) { text.append(s); }
};

// Printed on standard error after a plan without public transport.
inline constexpr std::string_view kWalkOnlyNotice =
    "※ 公共交通機関の経路が見つからず、徒歩のみの結果です。"
    "指定した地点の周辺に運行データが無い場合に起きます。\n";

// One line per station: name, kana and operator, tab-separated.
template <class Sink>
void printSuggest(Sink& out, const std::vector<kivuro::Station>& stations) {
  for (const kivuro::Station& s : stations) {
    out.Received(s.Name);
    out.Own("\t");
    out.Received(s.NameKana);
    out.Own("\t");
    out.Received(kivuro::FeedLabel(s.FeedName));  // a name without a label comes as received
    out.Own("\n");
  }
}

template <class Sink>
void printPlan(Sink& out, const kivuro::PlanResponse& plan) {
  using kivuro::FormatServiceSeconds;
  out.Received(plan.From.Name);
  out.Own(" -> ");
  out.Received(plan.To.Name);
  out.Own(" (");
  out.Received(kivuro::TypeLabel(plan.Type));
  out.Own(", ");
  out.Received(plan.Timezone);
  out.Own(")\n");
  long long number = 0;
  for (const kivuro::Journey& j : kivuro::Items(plan.Journeys)) {
    // Whole minutes, truncated toward zero: -90 s is -1分, -30 s is 0分.
    out.Own("\n#" + std::to_string(++number) + ' ' + FormatServiceSeconds(j.DepartureSecs) + '-' +
            FormatServiceSeconds(j.ArrivalSecs) + "  " + std::to_string(j.DurationSecs / 60) + "分  乗換" +
            std::to_string(j.TransferCount) + "回\n");
    for (const kivuro::Leg& leg : kivuro::Items(j.Legs)) {
      out.Own("  " + FormatServiceSeconds(leg.DepartureSecs) + '-' + FormatServiceSeconds(leg.ArrivalSecs) + "  ");
      if (leg.Kind == "walk") {
        out.Own("徒歩");
      } else {
        out.Received(unicode::TrimSpace(leg.RouteName + ' ' + leg.Headsign));
      }
      out.Own("  ");
      out.Received(leg.From.Name);
      out.Own(" -> ");
      out.Received(leg.To.Name);
      out.Own("\n");
    }
  }
}

}  // namespace present
