#include "sys/spool.hpp"

#include <algorithm>
#include <new>

#include "sys/memory.hpp"

namespace sys {
namespace {

// Small answers never leave the heap; from the second block on, each is
// twice the text so far (at most kLargest), from the system in huge pages.
constexpr std::size_t kFirst = 64 * 1024;
constexpr std::size_t kLargest = std::size_t{32} << 20;

}  // namespace

Spool::~Spool() { release(); }

void Spool::release() {
  for (const Block& b : blocks_) {
    if (b.mapped) {
      UnmapBlock(b.data, b.size);
    } else {
      delete[] b.data;
    }
  }
  blocks_.clear();
  next_ = end_ = nullptr;
}

void Spool::Clear() { release(); }

std::size_t Spool::Size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    n += i + 1 == blocks_.size() ? static_cast<std::size_t>(next_ - blocks_[i].data) : blocks_[i].used;
  }
  return n;
}

void Spool::grow(std::size_t n) {
  if (!blocks_.empty()) blocks_.back().used = static_cast<std::size_t>(next_ - blocks_.back().data);
  Block b{};
  if (blocks_.empty() && n <= kFirst) {
    b = {new char[kFirst], kFirst, 0, false};
  } else {
    const std::size_t want = std::max(n, std::min(Size(), kLargest));
    const std::size_t size = (want + kBlockUnit - 1) / kBlockUnit * kBlockUnit;
    void* p = MapBlock(size);
    if (!p) throw std::bad_alloc();
    b = {static_cast<char*>(p), size, 0, true};
  }
  blocks_.push_back(b);
  next_ = b.data;
  end_ = b.data + b.size;
}

}  // namespace sys
