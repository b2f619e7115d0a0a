/*
 * Hands out blocks of one fixed size and takes them back: a block's deleter puts it on a locked
 * list of spares up to a limit, and take() draws from that list before it allocates.
 */
#include "velmoor/block_pool.h"

#include <algorithm>

namespace velmoor {

BlockPool::Spares::~Spares() {
  for (auto* block : blocks) delete[] block;
}

void BlockPool::Recycle::operator()(std::uint8_t* block) const noexcept {
  {
    const std::lock_guard lock(spares->mutex);
    if (spares->blocks.size() < spares->limit) {
      spares->blocks.push_back(block);
      return;
    }
  }
  // The spares are at their limit. The lock is already released here, so no other thread waits for
  // the free.
  delete[] block;
}

BlockPool::Block BlockPool::take() const {
  {
    const std::lock_guard lock(spares_->mutex);
    if (!spares_->blocks.empty()) {
      auto* block = spares_->blocks.back();
      spares_->blocks.pop_back();
      return Block(block, Recycle{spares_});
    }
    ++spares_->made;
  }
  return Block(new std::uint8_t[kBlockSize], Recycle{spares_});
}

std::size_t BlockPool::spare_count() const {
  const std::lock_guard lock(spares_->mutex);
  return spares_->blocks.size();
}

std::size_t BlockPool::blocks_made() const {
  const std::lock_guard lock(spares_->mutex);
  return spares_->made;
}

// Only whole blocks are pooled, the remainder goes to `rest`: two blocks' worth plus 5 bytes gives
// two blocks and a rest of 5.
PooledBytes PooledBytes::copy_of(const BlockPool& pool, packets::ByteView bytes) {
  PooledBytes pooled;
  pooled.blocks.reserve(bytes.size() / BlockPool::kBlockSize);
  while (bytes.size() >= BlockPool::kBlockSize) {
    auto block = pool.take();
    std::copy_n(bytes.begin(), BlockPool::kBlockSize, block.get());
    pooled.blocks.push_back(std::move(block));
    bytes = bytes.subspan(BlockPool::kBlockSize);
  }
  pooled.rest.assign(bytes.begin(), bytes.end());
  return pooled;
}

}  // namespace velmoor
