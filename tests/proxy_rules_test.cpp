// The proxy rules, row by row (the table is in tests/rules, where the
// Windows build checks it too).
#include <gtest/gtest.h>

#include "proxy_table.hpp"

namespace {

TEST(ProxyRules, Table) {
  for (const kt::ProxyCase& row : kt::ProxyCases()) {
    const std::string got = kt::ProxyOutcome(row);
    EXPECT_EQ(got, row.want) << kt::DescribeProxyCase(row, got);
  }
}

}  // namespace
