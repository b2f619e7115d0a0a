#include "velmoor/byte_queue.h"

#include <algorithm>

namespace velmoor {

void ByteQueue::append(packets::ByteView bytes) {
  while (!bytes.empty()) {
    if (pieces_.empty() || pieces_.back().used == BlockPool::kBlockSize) pieces_.push_back({pool_.take(), 0, end_});
    auto& last = pieces_.back();
    const std::size_t n = std::min(bytes.size(), BlockPool::kBlockSize - last.used);
    std::copy_n(bytes.begin(), n, last.block.get() + last.used);
    last.used += n;
    last.end += n;
    end_ += n;
    bytes = bytes.subspan(n);
  }
}

void ByteQueue::append(PooledBytes bytes) {
  for (auto& block : bytes.blocks) {
    end_ += BlockPool::kBlockSize;
    pieces_.push_back({std::move(block), BlockPool::kBlockSize, end_});
  }
  append(bytes.rest);
}

void ByteQueue::copy(std::size_t offset, std::span<std::uint8_t> out, packets::ChecksumSum& sum) const {
  std::uint64_t at = start_ + offset;
  // The first piece that ends after `at`: the pieces' ends rise, so a search finds it.
  auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                                [](std::uint64_t position, const Piece& p) { return position < p.end; });
  std::size_t done = 0;
  for (; piece != pieces_.end() && done < out.size(); ++piece) {
    const std::uint64_t begin = piece->end - piece->used;
    const auto skip = static_cast<std::size_t>(at - begin);
    const std::size_t n = std::min(piece->used - skip, out.size() - done);
    sum.add_copy(packets::ByteView(piece->block.get() + skip, n), out.subspan(done));
    done += n;
    at += n;
  }
}

void ByteQueue::pop_front(std::size_t n) {
  start_ += std::min<std::uint64_t>(n, size());
  // The blocks of bytes all taken go back to the pool.
  while (!pieces_.empty() && pieces_.front().end <= start_) pieces_.pop_front();
}

}  // namespace velmoor
