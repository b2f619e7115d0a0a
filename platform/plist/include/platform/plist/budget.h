// The memory that decoding one document of outside input may take, counted before each allocation is made, so a
// document that would decode to more is refused before the peak passes the limit.
#pragma once

#include <cstddef>

namespace platform::plist {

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

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace platform::plist
