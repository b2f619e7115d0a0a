/*
 * Puts a byte stream back in order from pieces that arrive in any order. Bytes that continue the
 * stream are appended to in_order_; later ones wait in fixed-size blocks placed by stream offset,
 * while held_ maps the start of each waiting range to its exclusive end. Once a piece closes the
 * gap at in_order_end_, the ranges it reaches are copied out and passed blocks become spares for
 * reuse.
 */
#include "velmoor/receive_buffer.h"

#include <algorithm>
#include <iterator>

namespace velmoor {

bool ReceiveBuffer::store(std::uint64_t offset, packets::ByteView bytes, std::size_t max_ranges) {
  // Bytes already in order are cut off: with in_order_end_ at 100, 30 bytes at 90 become 20 bytes
  // at 100.
  if (offset < in_order_end_) {
    const std::uint64_t known = in_order_end_ - offset;
    if (known >= bytes.size()) return true;
    bytes = bytes.subspan(static_cast<std::size_t>(known));
    offset = in_order_end_;
  }
  if (bytes.empty()) return true;
  if (offset == in_order_end_) {
    append_in_order(bytes);
    return true;
  }
  // The held ranges these bytes overlap or touch become one with them.
  const std::uint64_t end = offset + bytes.size();
  // The range before the first later start may still reach offset. With 10-20 and 30-40 held, a
  // piece 20-30 steps back to 10-20 and the loop merges all into 10-40, adding 10 to held_bytes_.
  auto first = held_.upper_bound(offset);
  if (first != held_.begin() && std::prev(first)->second >= offset) --first;
  auto last = first;
  std::uint64_t begin = offset;
  std::uint64_t merged_end = end;
  std::uint64_t merged_bytes = 0;
  for (; last != held_.end() && last->first <= end; ++last) {
    begin = std::min(begin, last->first);
    merged_end = std::max(merged_end, last->second);
    merged_bytes += last->second - last->first;
  }
  // Only a piece that would stand as a new range is refused, before anything changes; a merging
  // one never raises the count.
  if (first == last && held_.size() >= max_ranges) return false;
  hold(offset, bytes);
  held_.emplace_hint(held_.erase(first, last), begin, merged_end);
  held_bytes_ += static_cast<std::size_t>(merged_end - begin - merged_bytes);
  // The merged range is the most recent now, and once only.
  std::erase_if(recent_, [&](std::uint64_t at) { return begin <= at && at < merged_end; });
  if (recent_.size() == kReportedRanges) recent_.pop_back();
  recent_.insert(recent_.begin(), begin);
  return true;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ReceiveBuffer::reported_ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reported;
  // Entries in recent_ are starts of held ranges, so the step back from upper_bound lands on that
  // very range.
  for (const auto at : recent_) reported.push_back(*std::prev(held_.upper_bound(at)));
  // Room left over goes to ranges that recent_ no longer lists, lowest offset first.
  for (auto range = held_.begin(); range != held_.end() && reported.size() < kReportedRanges; ++range)
    if (std::ranges::find(reported, range->first, &std::pair<std::uint64_t, std::uint64_t>::first) == reported.end())
      reported.push_back(*range);
  return reported;
}

void ReceiveBuffer::append_in_order(packets::ByteView bytes) {
  const std::uint64_t end = in_order_end_ + bytes.size();
  // The held ranges these bytes reach follow on: all of it is in order now, and gets its room at once.
  auto reached = held_.begin();
  // With in_order_end_ at 10, bytes 10-25 and 20-40 held, through becomes 40: 15 bytes come from
  // the piece and release copies 25-40.
  std::uint64_t through = end;
  for (; reached != held_.end() && reached->first <= through; ++reached) through = std::max(through, reached->second);
  const auto needed = in_order_.size() + static_cast<std::size_t>(through - in_order_end_);
  if (needed > in_order_.capacity()) in_order_.reserve(std::max(needed, 2 * in_order_.capacity()));
  in_order_.insert(in_order_.end(), bytes.begin(), bytes.end());
  // Must move before release, which starts copying at in_order_end_.
  in_order_end_ = end;
  release(through);
  for (auto range = held_.begin(); range != reached; ++range)
    held_bytes_ -= static_cast<std::size_t>(range->second - range->first);
  held_.erase(held_.begin(), reached);
  std::erase_if(recent_, [this](std::uint64_t at) { return at < in_order_end_; });
  drop_passed_blocks();
}

void ReceiveBuffer::hold(std::uint64_t offset, packets::ByteView bytes) {
  // Block indexes count from first_block_, so it may only be reset while no block exists.
  if (blocks_.empty()) first_block_ = in_order_end_ / kBlockSize;
  while (!bytes.empty()) {
    const auto index = static_cast<std::size_t>(offset / kBlockSize - first_block_);
    const auto within = static_cast<std::size_t>(offset % kBlockSize);
    if (index >= blocks_.size()) blocks_.resize(index + 1);
    auto& block = blocks_[index];
    // Blocks skipped by the resize stay null until bytes land in them.
    if (!block) {
      if (spare_blocks_.empty()) {
        block = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
      } else {
        block = std::move(spare_blocks_.back());
        spare_blocks_.pop_back();
      }
    }
    const std::size_t n = std::min(kBlockSize - within, bytes.size());
    std::copy_n(bytes.begin(), n, block.get() + within);
    bytes = bytes.subspan(n);
    offset += n;
  }
}

// Everything from in_order_end_ up to end must be held, as the blocks are read without a null
// check.
void ReceiveBuffer::release(std::uint64_t end) {
  while (in_order_end_ < end) {
    const auto index = static_cast<std::size_t>(in_order_end_ / kBlockSize - first_block_);
    const auto within = static_cast<std::size_t>(in_order_end_ % kBlockSize);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize - within, end - in_order_end_));
    const std::uint8_t* from = blocks_[index].get() + within;
    in_order_.insert(in_order_.end(), from, from + n);
    in_order_end_ += n;
  }
}

void ReceiveBuffer::drop_passed_blocks() {
  const auto spare = [this](std::unique_ptr<std::uint8_t[]>& block) {
    if (block) spare_blocks_.push_back(std::move(block));
  };
  // With nothing held, even the block in_order_end_ lies in can go.
  if (held_.empty()) {
    std::ranges::for_each(blocks_, spare);
    blocks_.clear();
    return;
  }
  for (; !blocks_.empty() && (first_block_ + 1) * kBlockSize <= in_order_end_; ++first_block_) {
    spare(blocks_.front());
    blocks_.pop_front();
  }
}

}  // namespace velmoor
