#pragma once

#include <string>
#include <string_view>

namespace unicode {

// Double-quoted form of s for messages: quotes and backslashes get a
// backslash; \a \b \f \n \r \t \v are named; other unprintable characters are
// written \xNN (ASCII controls and invalid bytes), \uNNNN or \UNNNNNNNN.
// Printable Unicode text stays as it is.
std::string Quote(std::string_view s);

}  // namespace unicode
