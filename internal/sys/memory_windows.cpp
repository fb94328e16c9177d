#include <windows.h>

#include "sys/memory.hpp"

namespace sys {

// Large pages need a privilege that ordinary accounts lack: plain pages.
void* MapBlock(std::size_t size) { return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void UnmapBlock(void* block, std::size_t) {
  if (block) VirtualFree(block, 0, MEM_RELEASE);
}

// The process heap gives large blocks back by itself, at any time.
void MapLargeBlocks() {}

// The rest of its free memory is decommitted here.
void ReturnFreeMemory() { (void)HeapCompact(GetProcessHeap(), 0); }

}  // namespace sys
