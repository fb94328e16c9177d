// Moving flags ahead of positional arguments.
#include <gtest/gtest.h>

#include "main.hpp"

namespace {

using Args = std::vector<std::string>;

std::string show(const Args& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + (a[i].empty() ? "(empty)" : a[i]);
  return s + "]";
}

TEST(ReorderFlags, Cases) {
  const cli::BoolFlags json{{"json", true}};
  const struct {
    Args in, want;
  } cases[] = {
      {{}, {}},
      {{"渋谷", "--limit", "5"}, {"--limit", "5", "渋谷"}},
      {{"--json", "渋谷"}, {"--json", "渋谷"}},
      {{"渋谷", "--json=false"}, {"--json=false", "渋谷"}},
      {{"--limit=3", "渋谷"}, {"--limit=3", "渋谷"}},
      {{"-"}, {"-"}},
      {{"", "--limit", "3"}, {"--limit", "3", ""}},
      {{"a", "--limit", ""}, {"--limit", "", "a"}},
      {{"--", "-foo"}, {"--", "-foo"}},
      {{"--", "渋谷"}, {"--", "渋谷"}},
      {{"渋谷", "--limit", "-5"}, {"--limit", "-5", "渋谷"}},
      {{"--limit", "-5", "渋谷"}, {"--limit", "-5", "渋谷"}},
      {{"--limit", "-5", "渋谷", "--json"}, {"--limit", "-5", "渋谷", "--json"}},
      {{"--json", "true", "渋谷"}, {"--json", "true", "渋谷"}},
      {{"渋谷", "--limit"}, {"--limit", "渋谷"}},
      {{"---json", "渋谷"}, {"---json", "渋谷"}},
      {{"--JSON", "渋谷"}, {"--JSON", "渋谷"}},
      {{"渋谷", "--verbose", "x", "新宿"}, {"--verbose", "x", "渋谷", "新宿"}},
      {{"a", "-h", "b"}, {"-h", "b", "a"}},
      {{"東京", "--time", "08:30", "新宿", "--json", "--date=20261216"},
       {"--time", "08:30", "--json", "--date=20261216", "東京", "新宿"}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(cli::reorderFlags(c.in, json)), show(c.want)) << show(c.in);
}

}  // namespace
