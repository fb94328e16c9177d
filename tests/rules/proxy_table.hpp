// Environments and request URLs with the proxy choice each must give.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kt {

struct ProxyCase {
  const char* url;
  // Every other variable is unset.
  std::vector<std::pair<const char*, const char*>> env;
  // "direct"; the proxy's address, followed by " as user:password" where the
  // value holds credentials; or "error: " and the error's whole text.
  const char* want;
};

const std::vector<ProxyCase>& ProxyCases();

// What the rules give for the row, in the form of `want`.
std::string ProxyOutcome(const ProxyCase& row);

// The row and both outcomes, for a failure message.
std::string DescribeProxyCase(const ProxyCase& row, const std::string& got);

}  // namespace kt
