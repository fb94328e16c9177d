#include "kivuro/feed.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "unicode/utf8.hpp"

namespace kivuro {
namespace {

constexpr std::string_view kOperatorPrefix = "odpt.Operator:";

// A constant table rather than a map: nothing to build at start-up for the
// commands that never print a feed.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kOperatorNames{{
    {"TokyoMetro", "東京メトロ"},
    {"Toei", "都営"},
    {"JR-East", "JR東日本"},
    {"JR-Central", "JR東海"},
    {"JR-West", "JR西日本"},
    {"Keio", "京王"},
    {"Odakyu", "小田急"},
    {"Tokyu", "東急"},
    {"TokyuBus", "東急バス"},
    {"Keikyu", "京急"},
    {"Keisei", "京成"},
    {"Seibu", "西武"},
    {"Tobu", "東武"},
    {"Sotetsu", "相鉄"},
    {"TWR", "りんかい線"},
    {"TamaMonorail", "多摩モノレール"},
    {"Yurikamome", "ゆりかもめ"},
    {"TokyoMonorail", "東京モノレール"},
    {"MIR", "つくばエクスプレス"},
}};

std::string operatorName(std::string_view id) {
  for (const auto& [key, name] : kOperatorNames) {
    if (id == key) return std::string(name);
  }
  return std::string(id);
}

// The whole text is 分割 followed by one or more ASCII digits: the numbered
// parts of one operator's feed share a label. Full-width digits do not count.
bool isSplitSuffix(std::string_view s) {
  constexpr std::string_view kSplit = "分割";
  if (!s.starts_with(kSplit) || s.size() == kSplit.size()) return false;
  for (char c : s.substr(kSplit.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> OperatorNames() { return kOperatorNames; }

std::string FeedLabel(const std::string& feedName) {
  const std::string_view name = feedName;
  if (!name.starts_with(kOperatorPrefix)) return feedName;
  const std::string_view rest = name.substr(kOperatorPrefix.size());
  // Only an ASCII space cuts; an ideographic space stays in the identifier.
  const std::size_t space = rest.find(' ');
  const std::string_view id = rest.substr(0, space);
  const std::string_view qualifier =
      space == std::string_view::npos ? std::string_view{} : unicode::TrimSpace(rest.substr(space + 1));

  std::string label = operatorName(id);
  if (qualifier.empty() || isSplitSuffix(qualifier)) return label;
  label += ' ';
  label += qualifier;
  return label;
}

}  // namespace kivuro
