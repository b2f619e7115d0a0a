// A first-in first-out queue of bytes kept as the chunks they were appended in, so appending a large write and
// taking a segment's worth from the front each copy only once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "velmoor/packets/wire.h"

namespace velmoor {

class ByteQueue {
 public:
  void append(packets::Bytes bytes);
  // Copies the first `out.size()` bytes (at most size()) into `out`.
  void copy_front(std::span<std::uint8_t> out) const;
  void pop_front(std::size_t n);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::deque<packets::Bytes> chunks_;
  std::size_t offset_ = 0;  // bytes of the front chunk already taken
  std::size_t size_ = 0;
};

}  // namespace velmoor
