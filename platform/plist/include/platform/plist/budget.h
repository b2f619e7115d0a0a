// The memory that decoding one document of outside input may take, counted before each allocation is made, so a
// document that would decode to more is refused before the peak passes the limit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace platform::plist {

// Blocks from this size on may be mapped on their own, in whole pages: the C library's malloc does so from its
// initial threshold, and raises that threshold to the size of a mapped block freed (so whether a later one is mapped
// depends on what came before).
inline constexpr std::size_t kMallocMapFrom = 128 * 1024;
inline constexpr std::size_t kMallocPage = 4096;

// What the C library's malloc holds for a block of n bytes, in usable bytes, at most: chunks in 16-byte steps, 8
// bytes of each its own, and 24 usable bytes at least; a chunk that may be mapped on its own is rounded, with 8 bytes
// more, up to whole pages, of which 16 bytes are its own.
constexpr std::size_t malloc_held_size(std::size_t n) {
  const std::size_t chunk = std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
  if (chunk < kMallocMapFrom) return chunk - 8;
  return (chunk + 8 + kMallocPage - 1) / kMallocPage * kMallocPage - 16;
}

class DecodeBudget {
 public:
  // per_byte bytes for each byte of the document plus floor, never more than max.
  DecodeBudget(std::size_t document_size, std::size_t per_byte, std::size_t floor, std::size_t max)
      : limit_(document_size > (max - floor) / per_byte ? max : floor + per_byte * document_size) {}

  bool take(std::size_t n) {
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  // n allocations of `size` bytes each.
  bool take(std::size_t n, std::size_t size) { return n <= (limit_ - used_) / size && take(n * size); }

  // One allocation of n bytes (none for 0), counted as what the allocator holds for it. Counted as asked for, a
  // container of 14 values or a text of 16 characters took 8 bytes more than was counted, millions of them in one
  // document.
  bool take_allocation(std::size_t n) {
    if (n == 0) return true;
    if (n > limit_ - used_) return false;
    return take(malloc_held_size(n));
  }
  // One allocation of n items of `size` bytes each.
  bool take_allocation(std::size_t n, std::size_t size) {
    return n <= (limit_ - used_) / size && take_allocation(n * size);
  }
  // A text of `length` characters: held inside the string up to its inline capacity, else on the heap with its
  // terminator.
  bool take_text(std::size_t length) {
    // The inline capacity is not a constant expression under every compiler of the standard library in use.
    return length <= std::string().capacity() || take_allocation(length + 1);
  }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace platform::plist
