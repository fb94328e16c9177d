// What the command line is: one row per command word, each with its flags.
// Dispatch, the usage text, the flag sets and their value-less flags follow
// from the rows in main.cpp; the shell completions and the manual page's
// synopsis are written from them by kivuro-generate (generate.cpp).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "error/error.hpp"
#include "flag/flag.hpp"
#include "kivuro/client.hpp"

namespace cli {

// One flag of a command: what the parser needs, and how the usage text, the
// manual page and the completions show it.
struct Option : flag::Definition {
  std::string_view meta = {};     // the value's placeholder, as in [--limit N]; empty for a switch
  std::string_view choices = {};  // the values offered on Tab, space-separated; empty: the user's own
  bool inUsage = true;            // listed in the usage text
  // For the manual page, which says more than the one-line help:
  std::string_view manual = {};  // sentences after the help's, before the default
  std::string_view unset = {};   // what the service usually takes when an empty default leaves it to it
  bool repeats = false;          // may be given more than once: [--name VALUE]...
  std::string_view omitted = {};  // the manual's words on leaving the flag out, in place of the default's
};

// What a command runs with.
struct Env {
  const context::Context& ctx;
  kivuro::Client& client;
};

struct Command;
using Handler = errors::Error (*)(const Command&, Env, const std::vector<std::string>& args);

struct Command {
  std::string_view word = {};
  std::span<const std::string_view> aliases = {};
  std::span<const std::string_view> positionals = {};  // as the usage text names them: 駅名
  std::span<const Option> options = {};                // empty: the word reads no flags
  bool stations = false;                               // the positionals are station names (completed on Tab)
  bool inUsage = true;                                 // has a line in the usage text
  std::string_view about = {};                         // one line for the completions' menus
  Handler run = nullptr;
};

// The rows, in the order of the usage text.
std::span<const Command> Commands();

// "  kivuro plan <出発> <到着> [--date YYYYMMDD] ...": a line of the usage text,
// without its newline.
std::string UsageLine(const Command& c);

}  // namespace cli
