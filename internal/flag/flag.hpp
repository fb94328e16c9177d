#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "flag/name.hpp"

// Command-line flags for the kivuro subcommands. Each command describes its
// flags as a table of Definitions; parsing reports problems as a Result so the
// caller decides how to exit. Values are read through Flags<table>, which
// checks at compile time that the flag read is in the table, and with which
// type: a misspelt name does not build.
namespace flag {

enum class Kind { Bool, Int, String, List };  // in the order of Default's alternatives

// The default of a flag that may be given many times, each value kept in
// order: it starts empty.
struct List {
  constexpr bool operator==(const List&) const = default;
};

// A flag's default also fixes its kind: a switch, a signed 64-bit integer, a
// text or a list of texts.
using Default = std::variant<bool, std::int64_t, std::string_view, List>;
using Value = std::variant<bool, std::int64_t, std::string, std::vector<std::string>>;

// One flag. A literal type, so that a table of them can be constexpr.
struct Definition {
  std::string_view name;  // without dashes
  Default defaultValue;
  std::string_view help;

  constexpr Kind kind() const { return static_cast<Kind>(defaultValue.index()); }
};

// The first fault of a table of flags, or an empty what when it has none.
struct Misdeclaration {
  std::string_view what;  // "flag redefined" or "bad flag name"
  std::string_view name;
};

template <class Row>
constexpr Misdeclaration Check(std::span<const Row> defs) {
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const std::string_view name = defs[i].name;
    // Such a name could never be given on the command line.
    if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) return {"bad flag name", name};
    for (std::size_t j = 0; j < i; ++j) {
      if (defs[j].name == name) return {"flag redefined", name};
    }
  }
  return {};
}

enum class Status { Ok, Help, Error };

struct Result {
  Status status;
  std::string message;  // for Error, without a trailing newline; empty otherwise
};

class FlagSet {
 public:
  // A table that Check finds fault with is kept, and every Parse reports the
  // fault as an Error ("flag redefined: limit", "bad flag name: \"a=b\""),
  // in every kind of build.
  FlagSet(std::string name, std::span<const Definition> defs);
  FlagSet(std::string name, std::initializer_list<Definition> defs)
      : FlagSet(std::move(name), std::span<const Definition>(defs.begin(), defs.size())) {}

  // Flags are read up to the first positional argument or "--"; the rest is
  // left in Args(). Help and Error stop at the offending argument.
  Result Parse(const std::vector<std::string>& args);

  const std::vector<std::string>& Args() const;

  std::string Usage() const;
  const std::string& Name() const;

 protected:
  // The value of the i-th definition, in declaration order.
  const Value& value(std::size_t i) const { return entries_[i].value; }
  // Whether the i-th flag was given, even with its default value.
  bool given(std::size_t i) const { return entries_[i].given; }

 private:
  struct Entry {  // owns its texts: the definitions may be temporaries
    std::string name;
    std::string help;
    Value defaultValue;
    Value value;
    bool given = false;
  };

  Entry* find(std::string_view name);

  std::string name_;
  std::vector<Entry> entries_;  // in declaration order
  std::string fault_;           // from Check; empty when the table is sound
  std::vector<std::string> args_;
};

// The flag set of a constexpr table whose rows are Definitions or derive from
// one. Its faults stop the build, and so does reading a flag that the table
// does not hold; the value comes back in the type of the flag's kind.
template <const auto& Table>
class Flags : public FlagSet {
  static constexpr std::size_t kSize = std::size(Table);
  static constexpr std::array<Definition, kSize> kDefs = [] {
    std::array<Definition, kSize> defs{};
    for (std::size_t i = 0; i < kSize; ++i) defs[i] = Table[i];
    return defs;
  }();
  static_assert(Check<Definition>(kDefs).what.empty(), "a flag is declared twice or has a name that cannot be given");

  static constexpr std::size_t indexOf(std::string_view name) {
    for (std::size_t i = 0; i < kSize; ++i) {
      if (kDefs[i].name == name) return i;
    }
    return kSize;
  }

 public:
  explicit Flags(std::string name) : FlagSet(std::move(name), kDefs) {}

  template <::flag::Name N>
  decltype(auto) Get() const {
    constexpr std::size_t i = indexOf(N.view());
    static_assert(i < kSize, "this flag is not in the command's table");
    if constexpr (kDefs[i].kind() == Kind::Bool) {
      return std::get<bool>(value(i));
    } else if constexpr (kDefs[i].kind() == Kind::Int) {
      return std::get<std::int64_t>(value(i));
    } else if constexpr (kDefs[i].kind() == Kind::String) {
      return std::get<std::string>(value(i));
    } else {
      return std::get<std::vector<std::string>>(value(i));
    }
  }

  // Whether the flag was on the command line: an empty text given is not
  // the same as none.
  template <::flag::Name N>
  bool Given() const {
    constexpr std::size_t i = indexOf(N.view());
    static_assert(i < kSize, "this flag is not in the command's table");
    return given(i);
  }
};

// For main(): an Error writes the message and the usage and exits with 2,
// Help writes the usage and exits with 0, Ok returns.
void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args,
                 const std::function<void(std::string_view)>& write);

}  // namespace flag
