/*
 * Looks a travel mode up in one constant table by exact, case-sensitive comparison; the string
 * version copies what the view version finds.
 */
#include "kivuro/mode.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace kivuro {

namespace {

// Words repeat ("rail" and "train" both give 電車), so a word does not lead back to a single mode.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kLabels{{
    {"rail", "電車"},
    {"train", "電車"},
    {"subway", "地下鉄"},
    {"metro", "地下鉄"},
    {"bus", "バス"},
    {"tram", "路面電車"},
    {"streetcar", "路面電車"},
    {"ferry", "フェリー"},
    {"boat", "フェリー"},
    {"monorail", "モノレール"},
    {"cablecar", "ケーブルカー"},
    {"funicular", "ケーブルカー"},
    {"gondola", "ロープウェイ"},
    {"walk", "徒歩"},
}};

}  // namespace

std::string ModeLabel(const std::string& mode) { return std::string(ModeLabelOf(mode)); }

std::string_view ModeLabelOf(std::string_view mode) {
  for (const auto& [key, label] : kLabels) {
    if (mode == key) return label;
  }
  // Only this result points into the caller's text; a match points into the static table.
  return mode;
}

std::span<const std::pair<std::string_view, std::string_view>> ModeLabels() { return kLabels; }

}  // namespace kivuro
