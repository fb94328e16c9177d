/*
 * Turns a plan type into its Japanese word by scanning a small constant table, which is also
 * handed out whole.
 */
#include "kivuro/plantype.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace kivuro {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLabels{{
    {"departure", "出発"},
    {"arrival", "到着"},
    {"first", "始発"},
    {"last", "終電"},
}};

}  // namespace

std::string TypeLabel(const std::string& planType) {
  for (const auto& [key, label] : kLabels) {
    if (planType == key) return std::string(label);
  }
  // Case counts: "last" gives 終電, but "Last" comes back as "Last".
  return planType;
}

std::span<const std::pair<std::string_view, std::string_view>> TypeLabels() { return kLabels; }

}  // namespace kivuro
