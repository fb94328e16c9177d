// The command line's pieces that tests reach directly.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "commands.hpp"
#include "context/context.hpp"
#include "error/error.hpp"
#include "kivuro/client.hpp"

namespace cli {

using BoolFlags = std::map<std::string, bool, std::less<>>;

// Moves flag arguments, with the values they take, ahead of the positional
// arguments, keeping the order within each group.
std::vector<std::string> reorderFlags(const std::vector<std::string>& args, const BoolFlags& boolFlags);

errors::Error run(const context::Context& ctx, const std::vector<std::string>& args);

}  // namespace cli
