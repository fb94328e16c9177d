// Command lines: the bytes split on NUL into arguments, moved around as the
// commands do it, then parsed with a flag table like theirs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flag/flag.hpp"
#include "main.hpp"
#include "support.hpp"

namespace {

using Args = std::vector<std::string>;

// Real command lines are short; the order check below is cubic in the count.
constexpr std::size_t kMaxArgs = 48;

Args split(std::string_view data) {
  Args args;
  while (args.size() < kMaxArgs) {
    const std::size_t nul = data.find('\0');
    args.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return args;
}

std::string show(const Args& args) {
  std::string s = "[";
  for (std::size_t i = 0; i < args.size(); ++i) s += (i ? ", " : "") + fuzz::Show(args[i]);
  return s + "]";
}

bool flagLike(const std::string& a) { return !a.empty() && a[0] == '-'; }

// Whether a and b, each kept in order, can be merged into whole.
bool interleaves(const Args& whole, const Args& a, std::size_t aEnd, const Args& b, std::size_t bBegin) {
  const std::size_t na = aEnd, nb = b.size() - bBegin;
  // can[j]: a[0..i) and b[bBegin..bBegin+j) make whole[0..i+j).
  std::vector<char> can(nb + 1, 0);
  can[0] = 1;
  for (std::size_t j = 1; j <= nb; ++j) can[j] = can[j - 1] && b[bBegin + j - 1] == whole[j - 1];
  for (std::size_t i = 1; i <= na; ++i) {
    can[0] = can[0] && a[i - 1] == whole[i - 1];
    for (std::size_t j = 1; j <= nb; ++j) {
      can[j] = (can[j] && a[i - 1] == whole[i + j - 1]) || (can[j - 1] && b[bBegin + j - 1] == whole[i + j - 1]);
    }
  }
  return can[nb];
}

// The result must be the flags (with the values they took) followed by the
// remaining positionals, each group in its original order. Where the groups
// meet is not known from outside, so every plausible boundary is tried.
void checkReorder(const Args& in, const Args& out) {
  FUZZ_CHECK(out.size() == in.size(), "reorderFlags changed the number of arguments",
             "in:  " + show(in) + "\nout: " + show(out));
  std::size_t boundary = out.size();
  while (boundary > 0 && !flagLike(out[boundary - 1])) --boundary;
  for (std::size_t k = out.size() + 1; k-- > boundary;) {
    if (interleaves(in, out, k, out, k)) return;
  }
  fuzz::fail("reorderFlags is not an order-keeping split of its input", "in:  " + show(in) + "\nout: " + show(out));
}

constexpr flag::Definition kTable[] = {
    {"date", "", "date"},
    {"time", "", "time"},
    {"limit", 20, "limit"},
    {"json", false, "json"},
};
using CommandFlags = flag::Flags<kTable>;

CommandFlags commandFlags() { return CommandFlags("fuzz"); }

void checkParse(const Args& args) {
  CommandFlags fs = commandFlags();
  const flag::Result r = fs.Parse(args);
  if (r.status == flag::Status::Error) {
    FUZZ_CHECK(!r.message.empty(), "an error without a message", show(args));
    // The names and arguments in a message are echoed as the user typed
    // them, line breaks included; the message itself is one of five kinds.
    bool known = false;
    for (const char* prefix : {"flag provided but not defined: -", "bad flag syntax: ", "flag needs an argument: -",
                               "invalid value \"", "invalid boolean value \""}) {
      known = known || r.message.rfind(prefix, 0) == 0;
    }
    FUZZ_CHECK(known, "an error message of an unknown kind", show(args) + "\n" + fuzz::Show(r.message));
    return;
  }
  if (r.status != flag::Status::Ok) return;
  const Args& rest = fs.Args();
  FUZZ_CHECK(rest.size() <= args.size(), "Args() is longer than the input", show(args) + "\n" + show(rest));
  const std::size_t start = args.size() - rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    FUZZ_CHECK(rest[i] == args[start + i], "Args() is not a suffix of the input",
               "in:   " + show(args) + "\nrest: " + show(rest));
  }
  // Parsing stops at a positional or after "--"; a flag-shaped first
  // leftover is possible only in the second case.
  if (!rest.empty() && rest[0].size() >= 2 && rest[0][0] == '-') {
    FUZZ_CHECK(start > 0 && args[start - 1] == "--", "Parse left a flag unread",
               "in:   " + show(args) + "\nrest: " + show(rest));
  }
  (void)fs.Get<"json">();
  (void)fs.Get<"limit">();
  (void)fs.Get<"date">();
  (void)fs.Get<"time">();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Args in = split({reinterpret_cast<const char*>(data), size});
  const Args out = cli::reorderFlags(in, {{"json", true}});
  checkReorder(in, out);
  checkParse(out);
  checkParse(in);
  return 0;
}

// Usage() depends only on the table, so once is enough.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)commandFlags().Usage();
  return 0;
}
