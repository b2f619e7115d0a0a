#include "velmoor/byte_queue.h"

#include <algorithm>

namespace velmoor {

namespace {
// Small writes join the last chunk up to this size, so that the queue never holds a long run of tiny chunks to
// walk past on every copy.
constexpr std::size_t kJoinLimit = 64 * 1024;
}  // namespace

void ByteQueue::append(packets::Bytes bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  if (!chunks_.empty() && chunks_.back().size() + bytes.size() <= kJoinLimit) {
    chunks_.back().insert(chunks_.back().end(), bytes.begin(), bytes.end());
    return;
  }
  chunks_.push_back(std::move(bytes));
}

void ByteQueue::copy(std::size_t offset, std::span<std::uint8_t> out, packets::ChecksumSum& sum) const {
  std::size_t done = 0;
  std::size_t skip = offset_ + offset;
  for (const auto& chunk : chunks_) {
    if (done == out.size()) break;
    if (skip >= chunk.size()) {
      skip -= chunk.size();
      continue;
    }
    const std::size_t n = std::min(chunk.size() - skip, out.size() - done);
    sum.add_copy(packets::ByteView(chunk).subspan(skip, n), out.subspan(done));
    done += n;
    skip = 0;
  }
}

void ByteQueue::pop_front(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    const std::size_t left = chunks_.front().size() - offset_;
    if (n < left) {
      offset_ += n;
      return;
    }
    n -= left;
    chunks_.pop_front();
    offset_ = 0;
  }
}

}  // namespace velmoor
