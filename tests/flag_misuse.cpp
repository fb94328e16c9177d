// Misuse of a flag table that must not build. The flag_misuse tests compile
// this file with one of the MISUSE_ macros and expect the compiler's message;
// without any it builds, which shows that the message has no other cause.
#include "flag/flag.hpp"

namespace {

constexpr flag::Definition kTable[] = {
    {"limit", 10, "n"},
    {"json", false, "j"},
#ifdef MISUSE_REDEFINED
    {"limit", 20, "again"},
#endif
};

}  // namespace

int main() {
  flag::Flags<kTable> fs("t");
  (void)fs.Parse({"-limit", "3"});
#ifdef MISUSE_UNDECLARED
  return static_cast<int>(fs.Get<"limt">());
#else
  return static_cast<int>(fs.Get<"limit">());
#endif
}
