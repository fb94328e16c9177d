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

// For a server that reads large messages on many threads: from now on, the
// allocator takes blocks of 128 KiB and more straight from the system and
// gives them back when they are freed. glibc would otherwise raise that
// size each time such a block is freed, after which large blocks stay with
// the thread that freed them, up to twice that size for each thread.
void MapLargeBlocks();

// Hands the allocator's free memory back to the system, after a burst of
// small allocations that it would otherwise keep for the thread that made
// them. Costs a walk over the free memory, so it is for after large bursts
// only.
void ReturnFreeMemory();

}  // namespace sys
