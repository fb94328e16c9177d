// Output held back until a command knows it has succeeded: a command prints
// nothing when it fails, so a long answer is gathered whole before the first
// byte goes out. Blocks grow as the text does and are never moved, so adding
// costs one copy and a large answer a few page faults per huge page.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace sys {

class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Room for at least n bytes after the text so far: write into it, then
  // Commit how many were written.
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - next_) < n) grow(n);
    return next_;
  }
  void Commit(std::size_t n) { next_ += n; }

  void Append(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    next_ += s.size();
  }
  void Append(char c) {
    *Room(1) = c;
    ++next_;
  }

  std::size_t Size() const;
  // Drops all the text.
  void Clear();

  // Passes the text to write in order, piece by piece, and stops at the
  // first error, which it returns.
  template <class Write>
  errors::Error Drain(Write&& write) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const Block& b = blocks_[i];
      const std::size_t used = i + 1 == blocks_.size() ? static_cast<std::size_t>(next_ - b.data) : b.used;
      if (used == 0) continue;
      if (errors::Error err = write(std::string_view(b.data, used))) return err;
    }
    return {};
  }

 private:
  struct Block {
    char* data;
    std::size_t size;
    std::size_t used;  // kept up to date for all but the last block
    bool mapped;       // from MapBlock rather than the heap
  };
  void grow(std::size_t n);
  void release();

  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace sys
