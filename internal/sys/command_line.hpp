// Windows hands a program one command line; the C runtime splits it into
// arguments by its own rules, and so must we where we read the UTF-16 line
// ourselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sys {

// The command line split as the C runtime splits it into argv, the program
// name first:
// - the program name runs to the first space or tab outside double quotes;
//   quotes only group there, and backslashes are plain;
// - arguments are separated by spaces and tabs outside double quotes;
// - 2n backslashes before a double quote give n backslashes, and the quote
//   opens or closes a quoted part; 2n+1 give n backslashes and a literal ";
// - inside a quoted part, "" gives a literal " and the part goes on
//   (CommandLineToArgvW ends the part there instead);
// - other backslashes are plain.
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);

}  // namespace sys
