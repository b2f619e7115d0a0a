// A first-in first-out queue of bytes kept as the chunks they were appended in, so that appending a large write
// copies nothing and a segment's worth is copied once, straight into the packet that carries it.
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
  // Copies the `out.size()` bytes from `offset` on (at most to the end) into `out`, adding them to `sum` on the way.
  void copy(std::size_t offset, std::span<std::uint8_t> out, packets::ChecksumSum& sum) const;
  void pop_front(std::size_t n);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::deque<packets::Bytes> chunks_;
  std::size_t offset_ = 0;  // bytes of the front chunk already taken
  std::size_t size_ = 0;
};

}  // namespace velmoor
