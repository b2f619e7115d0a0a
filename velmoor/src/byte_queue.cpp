/*
 * Keeps a byte stream as a row of pieces, each a pooled block or a buffer handed over by its
 * owner, and each marked with the stream position where it ends. Appends advance end_ and
 * pop_front() advances start_, so queued bytes stay where they are while copy() finds them by
 * position.
 */
#include "velmoor/byte_queue.h"

#include <algorithm>

namespace velmoor {

void ByteQueue::append(packets::ByteView bytes) {
  while (!bytes.empty()) {
    auto* block = pieces_.empty() ? nullptr : std::get_if<BlockPool::Block>(&pieces_.back().storage);
    // A fresh block is needed when the queue is empty, when the last piece is a handed-over
    // buffer, which is not ours to write to, or when the last block is full.
    if (!block || pieces_.back().used == BlockPool::kBlockSize) {
      auto taken = pool_.take();
      const auto* data = taken.get();
      pieces_.push_back({std::move(taken), data, 0, end_});
      block = &std::get<BlockPool::Block>(pieces_.back().storage);
    }
    auto& last = pieces_.back();
    const std::size_t n = std::min(bytes.size(), BlockPool::kBlockSize - last.used);
    std::copy_n(bytes.begin(), n, block->get() + last.used);
    last.used += n;
    last.end += n;
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

void ByteQueue::append(PooledBytes bytes) {
  for (auto& block : bytes.blocks) {
    end_ += BlockPool::kBlockSize;
    const auto* data = block.get();
    pieces_.push_back({std::move(block), data, BlockPool::kBlockSize, end_});
  }
  append(bytes.rest);
}

void ByteQueue::append(SharedBytes bytes) {
  if (bytes.bytes.size() < BlockPool::kBlockSize) {
    append(bytes.bytes);
    return;
  }
  end_ += bytes.bytes.size();
  pieces_.push_back({std::move(bytes.owner), bytes.bytes.data(), bytes.bytes.size(), end_});
}

void ByteQueue::copy(std::size_t offset, std::span<std::uint8_t> out, packets::ChecksumSum& sum) const {
  std::uint64_t at = start_ + offset;
  // The first piece that ends after `at`: the pieces' ends rise, so a search finds it.
  auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                                [](std::uint64_t position, const Piece& p) { return position < p.end; });
  std::size_t done = 0;
  for (; piece != pieces_.end() && done < out.size(); ++piece) {
    const std::uint64_t begin = piece->end - piece->used;
    // Only the first piece can have a skip. With pieces over 0-100 and 100-150, 20 bytes from 90
    // are 10 at skip 90, then 10 at skip 0.
    const auto skip = static_cast<std::size_t>(at - begin);
    const std::size_t n = std::min(piece->used - skip, out.size() - done);
    sum.add_copy(packets::ByteView(piece->data + skip, n), out.subspan(done));
    done += n;
    at += n;
  }
}

void ByteQueue::pop_front(std::size_t n) {
  start_ += std::min<std::uint64_t>(n, size());
  // The blocks of bytes all taken go back to the pool, and handed-over buffers to their owners.
  while (!pieces_.empty() && pieces_.front().end <= start_) pieces_.pop_front();
}

}  // namespace velmoor
