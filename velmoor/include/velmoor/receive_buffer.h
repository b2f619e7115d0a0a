// The bytes a connection has received and its reader has not taken yet: those in order, and those that came ahead
// of gaps. The bytes ahead of gaps are copied once from their segment to their place in an area of fixed-size
// blocks, by stream offset, and are kept as a set of ranges, merged where they meet: so what holding them, and the
// SACK blocks built from the set, cost depends on the number of gaps, not of segments, and no segment keeps a
// buffer of its own. The segment that fills a gap takes the range after it along into the in-order bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "velmoor/packets/wire.h"

namespace velmoor {

class ReceiveBuffer {
 public:
  // Ranges of stream offsets held ahead of gaps, from their first offset to the one after their last; apart and not
  // touching, and all after in_order_end().
  using Ranges = std::map<std::uint64_t, std::uint64_t>;

  // The stream offset one after the last byte received in order.
  std::uint64_t in_order_end() const { return in_order_end_; }
  // The in-order bytes not taken yet.
  const packets::Bytes& readable() const { return in_order_; }
  const Ranges& held() const { return held_; }
  std::size_t held_bytes() const { return held_bytes_; }

  // The most held ranges one acknowledgment reports.
  static constexpr std::size_t kReportedRanges = 3;
  // The held ranges an acknowledgment reports, at most kReportedRanges: first the one the latest bytes ahead of a
  // gap went to, then those that took bytes before them, most recent first; where too few of those are left, the
  // lowest of the others. A peer that keeps what the last few acknowledgments reported so learns of every range,
  // however many gaps there are, and the range its latest segment joined comes first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reported_ranges() const;

  // Copies `bytes` in at stream offset `offset`; what lies before in_order_end() is here already and is skipped.
  // Bytes that carry on from in_order_end() join the in-order ones, with every held range they reach. Bytes ahead
  // of a gap that would need a range beyond `max_ranges` are refused whole: false, and nothing changes.
  bool store(std::uint64_t offset, packets::ByteView bytes, std::size_t max_ranges);
  // The in-order bytes, which the buffer then forgets.
  packets::Bytes take() { return std::exchange(in_order_, {}); }

 private:
  static constexpr std::size_t kBlockSize = 4 * 1024;

  void append_in_order(packets::ByteView bytes);
  // Copies bytes ahead of a gap to their place among the blocks, adding the blocks they need.
  void hold(std::uint64_t offset, packets::ByteView bytes);
  // Appends the held bytes from in_order_end() to `end` to the in-order ones.
  void release(std::uint64_t end);
  // Frees the blocks that hold nothing ahead of in_order_end() any more.
  void drop_passed_blocks();

  packets::Bytes in_order_;
  std::uint64_t in_order_end_ = 0;
  Ranges held_;
  std::size_t held_bytes_ = 0;
  // An offset in each of the ranges bytes ahead of a gap last went to, most recent first: one per range, and at
  // most kReportedRanges.
  std::vector<std::uint64_t> recent_;
  // blocks_[i] holds stream offsets from (first_block_ + i) * kBlockSize on; null where nothing was held yet. A
  // block's bytes outside the held ranges mean nothing.
  std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::uint64_t first_block_ = 0;
  // Blocks passed, kept for the next bytes ahead of a gap: never more than the most ever held at once.
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_blocks_;
};

}  // namespace velmoor
