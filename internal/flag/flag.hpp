#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Command-line flags for the kivuro subcommands. Each command describes its
// flags as a table of Definitions; parsing reports problems as a Result so the
// caller decides how to exit.
namespace flag {

enum class Kind { Bool, Int, String };

using Value = std::variant<bool, std::int64_t, std::string>;

struct Definition {
  std::string name;  // without dashes
  Kind kind;
  Value defaultValue;  // alternative must match kind
  std::string help;
};

enum class Status { Ok, Help, Error };

struct Result {
  Status status;
  std::string message;  // for Error, without a trailing newline; empty otherwise
};

class FlagSet {
 public:
  FlagSet(std::string name, std::vector<Definition> defs);

  // Flags are read up to the first positional argument or "--"; the rest is
  // left in Args(). Help and Error stop at the offending argument.
  Result Parse(const std::vector<std::string>& args);

  bool Bool(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  const std::string& String(std::string_view name) const;
  const std::vector<std::string>& Args() const;

  std::string Usage() const;
  const std::string& Name() const;

 private:
  struct Entry {
    Definition def;
    Value value;
  };

  const Entry& lookup(std::string_view name, Kind kind) const;

  std::string name_;
  std::map<std::string, Entry, std::less<>> flags_;  // ordered for Usage()
  std::vector<std::string> args_;
};

// For main(): an Error writes the message and the usage and exits with 2,
// Help writes the usage and exits with 0, Ok returns.
void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args,
                 const std::function<void(std::string_view)>& write);

}  // namespace flag
