// How many descriptors (files and sockets) this process may hold open.
#pragma once

#include <cstdint>
#include <optional>

namespace sys {

// Raises the soft limit on open descriptors to the hard limit, as far as
// the system lets it, and gives the soft limit in force afterwards. A
// server needs the room: a soft limit of 1024 is a common default, far
// below what the hard limit allows. nullopt where the system sets no such
// limit on a process (Windows, whose sockets are bounded by memory) or
// sets none at all.
std::optional<std::uint64_t> RaiseDescriptorLimit();

}  // namespace sys
