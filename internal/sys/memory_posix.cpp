#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

#include "sys/memory.hpp"

namespace sys {

void* MapBlock(std::size_t size) {
  // One unit more than asked, then the ends trimmed, so that the block starts
  // on a huge-page boundary and every unit of it can be one huge page.
  const std::size_t mapped = size + kBlockUnit;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kBlockUnit - 1) & ~(std::uintptr_t{kBlockUnit} - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  const std::size_t tail = start + mapped - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
  // Only advice: where transparent huge pages are off, small pages remain.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void UnmapBlock(void* block, std::size_t size) {
  if (block) ::munmap(block, size);
}

void MapLargeBlocks() {
#if defined(__GLIBC__)
  // Setting it also ends the raising.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  // Every thread's arena, not only the main one.
  ::malloc_trim(0);
#endif
}

}  // namespace sys
