// Fixed-size blocks of send-queue storage, recycled: the blocks of acknowledged bytes go back to their pool and the
// next writes fill them again, so that a steady upload touches no fresh pages (and the allocator never hands pages
// back to the system only to fault them in again a moment later). One pool serves a stack's engine and its streams,
// which may write from other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "velmoor/packets/wire.h"

namespace velmoor {

class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  // Spare blocks kept by default: 8 MiB, twice what one connection may hold unsent.
  static constexpr std::size_t kDefaultSpares = 128;

 private:
  struct Spares {
    explicit Spares(std::size_t limit) : limit(limit) {}
    ~Spares();
    std::mutex mutex;
    std::vector<std::uint8_t*> blocks;
    std::size_t made = 0;
    const std::size_t limit;
  };

 public:
  // Hands a block back to its pool, or frees it once the pool holds its limit of spares.
  struct Recycle {
    std::shared_ptr<Spares> spares;
    void operator()(std::uint8_t* block) const noexcept;
  };
  using Block = std::unique_ptr<std::uint8_t[], Recycle>;

  explicit BlockPool(std::size_t spare_limit = kDefaultSpares) : spares_(std::make_shared<Spares>(spare_limit)) {}

  // A block of kBlockSize bytes, not zeroed: a spare one if there is one.
  Block take() const;
  std::size_t spare_count() const;
  // Blocks allocated so far, spares reused not counted: it stops growing once writes reuse what acks free.
  std::size_t blocks_made() const;

 private:
  std::shared_ptr<Spares> spares_;
};

// One write's bytes as a send queue keeps them: whole blocks, then the rest (less than a block), which the queue
// copies in behind what it holds.
struct PooledBytes {
  std::vector<BlockPool::Block> blocks;
  packets::Bytes rest;

  // Copies `bytes` into blocks of `pool`, all but the last partial block's worth.
  static PooledBytes copy_of(const BlockPool& pool, packets::ByteView bytes);
  std::size_t size() const { return blocks.size() * BlockPool::kBlockSize + rest.size(); }
};

}  // namespace velmoor
