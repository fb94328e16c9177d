// Large blocks of memory straight from the operating system, for buffers of
// many megabytes that a command fills once: asked for as huge pages where the
// system has them, so that filling one costs a few page faults instead of
// one per 4 KiB.
#pragma once

#include <cstddef>

namespace sys {

// The size MapBlock rounds every request up to (the huge-page size).
inline constexpr std::size_t kBlockUnit = std::size_t{2} << 20;

// A zero-filled block of size bytes, a multiple of kBlockUnit; nullptr when
// the system has no memory to give.
void* MapBlock(std::size_t size);

// Gives back a block from MapBlock, with the same size.
void UnmapBlock(void* block, std::size_t size);

}  // namespace sys
