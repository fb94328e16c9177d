// The proxy rule table without GoogleTest, for builds that have none: prints
// every row that fails and ends with status 1 if any did.
#include <cstdio>

#include "proxy_table.hpp"

int main() {
  int failed = 0;
  for (const kt::ProxyCase& row : kt::ProxyCases()) {
    const std::string got = kt::ProxyOutcome(row);
    if (got != row.want) {
      ++failed;
      std::printf("FAIL %s\n", kt::DescribeProxyCase(row, got).c_str());
    }
  }
  std::printf("proxy rules: %zu rows, %d failed\n", kt::ProxyCases().size(), failed);
  return failed == 0 ? 0 : 1;
}
