// A first-in first-out queue of bytes kept in fixed-size blocks of a pool, or in buffers that writers hand over with
// their owner: a write's whole blocks and handed-over buffers join the queue as they are, without a copy, the bytes
// of a segment are copied once, straight into the packet that carries it, and the blocks of bytes taken off the
// front go back to the pool for later writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <variant>

#include "velmoor/block_pool.h"
#include "velmoor/packets/wire.h"

namespace velmoor {

// Bytes a writer hands over instead of a copy: `owner` keeps `bytes` alive and unchanged for as long as a send queue
// holds any of them (until the peer has acknowledged them, or the connection is forgotten).
struct SharedBytes {
  std::shared_ptr<const void> owner;
  packets::ByteView bytes;
};

// One write's bytes on their way to a send queue.
using WrittenBytes = std::variant<PooledBytes, SharedBytes>;

class ByteQueue {
 public:
  explicit ByteQueue(BlockPool pool) : pool_(std::move(pool)) {}

  // Copies the bytes in, into the room of the last block first.
  void append(packets::ByteView bytes);
  // Takes the write's blocks as they are and copies in its rest. A partly filled block before them stays so: the
  // queue holds at most twice its bytes, and one block more.
  void append(PooledBytes bytes);
  // Keeps the bytes where they are, with a share of their owner. Fewer than a block's worth are copied in instead,
  // as small writes are, so that a partly filled block is always followed by at least a block of bytes.
  void append(SharedBytes bytes);
  // Copies the `out.size()` bytes from `offset` on (at most to the end) into `out`, adding them to `sum` on the way.
  void copy(std::size_t offset, std::span<std::uint8_t> out, packets::ChecksumSum& sum) const;
  void pop_front(std::size_t n);
  std::size_t size() const { return static_cast<std::size_t>(end_ - start_); }
  bool empty() const { return end_ == start_; }

 private:
  // `used` bytes at `data`, which end at `end` in the queue's count of bytes ever appended. They are the start of a
  // block of the pool, which later bytes may fill up, or a handed-over buffer's, kept by its owner.
  struct Piece {
    std::variant<BlockPool::Block, std::shared_ptr<const void>> storage;
    const std::uint8_t* data = nullptr;
    std::size_t used = 0;
    std::uint64_t end = 0;
  };

  BlockPool pool_;
  std::deque<Piece> pieces_;
  std::uint64_t start_ = 0;  // the first byte still queued, in the count of bytes ever appended
  std::uint64_t end_ = 0;    // bytes ever appended
};

}  // namespace velmoor
