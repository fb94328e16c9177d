/*
 * Reports that no descriptor limit applies, without asking the system.
 */
#include "sys/descriptors.hpp"

namespace sys {

std::optional<std::uint64_t> RaiseDescriptorLimit() { return std::nullopt; }

}  // namespace sys
