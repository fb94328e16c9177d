/*
 * Turns a table of flag definitions into typed entries, reads a command line into them and prints
 * the help text. The constructor records a faulty table as text, and Parse returns that fault
 * before it looks at any argument. Parse walks the arguments from the left, writes values into the
 * entries and keeps what follows the flags for Args. Usage reads the defaults, which Parse leaves
 * alone, so its output does not depend on what was parsed. ParseOrExit joins the two and ends the
 * process on help or error.
 */
#include "flag/flag.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "unicode/quote.hpp"

namespace flag {
namespace {

enum class IntError { None, Syntax, Range };

// Letters run up to 35, past every base used here; parseInt refuses a digit that is not below its
// base, which makes "08" a syntax error.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// Accepts a sign, a base prefix (0x, 0o, 0b or a bare leading 0 for octal)
// and single underscores between digits. A malformed text is a syntax error
// even when its digits would also overflow, so the user fixes the typo first.
IntError parseInt(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" is too short for a prefix and is read as decimal, while "017" is octal 15. A bare
  // "0x" loses both characters and fails below for want of a digit.
  if (s.size() >= 2 && s[0] == '0') {
    prefixed = true;
    switch (s[1]) {
      case 'x': case 'X': base = 16; s.remove_prefix(2); break;
      case 'o': case 'O': base = 8; s.remove_prefix(2); break;
      case 'b': case 'B': base = 2; s.remove_prefix(2); break;
      default: base = 8; s.remove_prefix(1); break;
    }
  }

  // The magnitude of INT64_MIN is one more than INT64_MAX.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const auto ubase = static_cast<std::uint64_t>(base);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool anyDigit = false;
  bool afterDigit = prefixed;  // a base prefix may be followed by "_"
  for (const char c : s) {
    if (c == '_') {
      if (!afterDigit) return IntError::Syntax;
      afterDigit = false;
      continue;
    }
    const int d = digitValue(c);
    if (d < 0 || d >= base) return IntError::Syntax;
    const auto ud = static_cast<std::uint64_t>(d);
    // Tests before multiplying, so magnitude never wraps. With the positive limit
    // 9223372036854775807 and 922337203685477580 read so far, a 7 still fits, but an 8 lowers the
    // quotient to 922337203685477579 and overflows. The loop goes on to find syntax errors.
    if (!overflow && magnitude > (limit - ud) / ubase) overflow = true;
    if (!overflow) magnitude = magnitude * ubase + ud;
    anyDigit = true;
    afterDigit = true;
  }
  // A trailing underscore leaves afterDigit false, so "1_" is refused.
  if (!anyDigit || !afterDigit) return IntError::Syntax;
  if (overflow) return IntError::Range;
  // Wrapping negation is exact here and converts back to the intended value.
  out = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  return IntError::None;
}

bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

Result error(std::string message) { return {Status::Error, std::move(message)}; }

bool isZero(const Value& v) {
  return std::visit([](const auto& x) { return x == std::decay_t<decltype(x)>{}; }, v);
}

// Text is copied into a string the entry owns, and a list flag starts empty whatever its
// definition.
Value valueOf(const Default& d) {
  return std::visit([](auto x) -> Value {
    if constexpr (std::is_same_v<decltype(x), std::string_view>) {
      return std::string(x);
    } else if constexpr (std::is_same_v<decltype(x), List>) {
      return std::vector<std::string>();
    } else {
      return x;
    }
  }, d);
}

}  // namespace

FlagSet::FlagSet(std::string name, std::span<const Definition> defs) : name_(std::move(name)) {
  // Only the fault Check reports is kept. The entries are still filled, so Usage works on a faulty
  // table.
  if (const Misdeclaration m = Check(defs); !m.what.empty()) {
    // Quoted when it may be empty or strange; a redefined name is neither.
    fault_ = std::string(m.what) + ": " + (m.what == "flag redefined" ? std::string(m.name) : unicode::Quote(m.name));
  }
  entries_.reserve(defs.size());
  for (const Definition& def : defs) {
    // Stored twice: Parse overwrites one copy, and Usage prints the other as the default.
    Value v = valueOf(def.defaultValue);
    entries_.push_back({std::string(def.name), std::string(def.help), v, v});
  }
}

FlagSet::Entry* FlagSet::find(std::string_view name) {
  for (Entry& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Values are not reset first, so a second call adds to the lists of the first. On help or error
// Args stays empty, but flags read before that point keep their new values.
Result FlagSet::Parse(const std::vector<std::string>& args) {
  args_.clear();
  if (!fault_.empty()) return error(fault_);
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A single "-" is too short to be a flag and counts as a positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg;
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    // One or two dashes mean the same; a third, or a missing name as in "-=5", is a syntax error.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + arg);
    }

    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=", so a value may contain more of them.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    Entry* const found = find(name);
    if (!found) {
      // Reached only when the table defines no such flag, so a program can give -h its own
      // meaning.
      if (name == "h" || name == "help") return {Status::Help, {}};
      return error("flag provided but not defined: -" + std::string(name));
    }
    Entry& entry = *found;
    entry.given = true;

    // A bool never takes the next argument: in "-json false" the flag is true and "false" is the
    // first positional.
    if (std::holds_alternative<bool>(entry.value)) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return error("invalid boolean value " + unicode::Quote(value) + " for -" +
                     std::string(name) + ": parse error");
      }
      entry.value = b;
      continue;
    }

    if (!hasValue) {
      if (i + 1 >= args.size()) return error("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like, so "-limit -5" gives -5.
      value = args[++i];
    }
    if (std::holds_alternative<std::string>(entry.value)) {
      entry.value = std::string(value);
      continue;
    }
    if (auto* list = std::get_if<std::vector<std::string>>(&entry.value)) {
      // Repeating a list flag adds to it, while other kinds keep the last value.
      list->emplace_back(value);
      continue;
    }
    std::int64_t n = 0;
    if (const IntError e = parseInt(value, n); e != IntError::None) {
      return error("invalid value " + unicode::Quote(value) + " for flag -" + std::string(name) +
                   (e == IntError::Range ? ": value out of range" : ": parse error"));
    }
    entry.value = n;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {Status::Ok, {}};
}

const std::vector<std::string>& FlagSet::Args() const { return args_; }

const std::string& FlagSet::Name() const { return name_; }

std::string FlagSet::Usage() const {
  // Sorted by name, byte by byte.
  std::vector<const Entry*> sorted;
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Entry* e : sorted) {
    out += "  -" + e->name;
    if (std::holds_alternative<std::int64_t>(e->defaultValue)) out += " int";
    if (std::holds_alternative<std::string>(e->defaultValue)) out += " string";
    if (std::holds_alternative<std::vector<std::string>>(e->defaultValue)) out += " value";
    out += "\n    \t" + e->help;
    // Zero defaults go unmentioned. A bool that gets here must be true, hence the fixed word, and
    // a list default is always empty. A limit of 20 ends its line with "(default 20)".
    if (!isZero(e->defaultValue)) {
      out += " (default ";
      if (std::holds_alternative<bool>(e->defaultValue)) out += "true";
      if (const auto* n = std::get_if<std::int64_t>(&e->defaultValue)) out += std::to_string(*n);
      if (const auto* t = std::get_if<std::string>(&e->defaultValue)) out += unicode::Quote(*t);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

// Returns only when parsing succeeded. Help exits with 0 and an error with 2, after the text has
// gone to write.
void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args,
                 const std::function<void(std::string_view)>& write) {
  const Result r = fs.Parse(args);
  switch (r.status) {
    case Status::Ok:
      return;
    case Status::Help:
      write(fs.Usage());
      std::exit(0);
    case Status::Error:
      write(r.message + "\n");
      write(fs.Usage());
      std::exit(2);
  }
}

}  // namespace flag
