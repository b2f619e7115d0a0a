// A first-in first-out queue of bytes kept in fixed-size blocks of a pool: a write's whole blocks join the queue as
// they are, without a copy, the bytes of a segment are copied once, straight into the packet that carries it, and
// the blocks of bytes taken off the front go back to the pool for later writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "velmoor/block_pool.h"
#include "velmoor/packets/wire.h"

namespace velmoor {

class ByteQueue {
 public:
  explicit ByteQueue(BlockPool pool) : pool_(std::move(pool)) {}

  // Copies the bytes in, into the room of the last block first.
  void append(packets::ByteView bytes);
  // Takes the write's blocks as they are and copies in its rest. A partly filled block before them stays so: the
  // queue holds at most twice its bytes, and one block more.
  void append(PooledBytes bytes);
  // Copies the `out.size()` bytes from `offset` on (at most to the end) into `out`, adding them to `sum` on the way.
  void copy(std::size_t offset, std::span<std::uint8_t> out, packets::ChecksumSum& sum) const;
  void pop_front(std::size_t n);
  std::size_t size() const { return static_cast<std::size_t>(end_ - start_); }
  bool empty() const { return end_ == start_; }

 private:
  // A block holding `used` bytes from its start, which end at `end` in the queue's count of bytes ever appended.
  struct Piece {
    BlockPool::Block block;
    std::size_t used = 0;
    std::uint64_t end = 0;
  };

  BlockPool pool_;
  std::deque<Piece> pieces_;
  std::uint64_t start_ = 0;  // the first byte still queued, in the count of bytes ever appended
  std::uint64_t end_ = 0;    // bytes ever appended
};

}  // namespace velmoor
