// The outbox: packets back to back in one buffer, taken whole, dropped from the end, and reused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "velmoor/outbox.h"

namespace {

using velmoor::Outbox;
using velmoor::packets::Bytes;

void add(Outbox& outbox, std::size_t size, std::uint8_t fill) {
  const auto room = outbox.add(size);
  std::fill(room.begin(), room.end(), fill);
}

std::vector<Bytes> packets_of(const Outbox& outbox) {
  std::vector<Bytes> out;
  for (const auto packet : outbox) out.emplace_back(packet.begin(), packet.end());
  return out;
}

TEST(Outbox, PacketsLieBackToBackAcrossGrowth) {
  Outbox outbox;
  // Each larger than the room before it, so the buffer grows under the packets already in it.
  for (std::uint8_t i = 1; i <= 6; ++i) add(outbox, std::size_t{1} << (i * 2), i);
  ASSERT_EQ(outbox.packet_count(), 6u);
  Bytes joined;
  for (std::uint8_t i = 1; i <= 6; ++i) {
    const Bytes packet(std::size_t{1} << (i * 2), i);
    EXPECT_EQ(packets_of(outbox)[i - 1], packet);
    joined.insert(joined.end(), packet.begin(), packet.end());
  }
  EXPECT_TRUE(std::ranges::equal(outbox.bytes(), joined));
  EXPECT_EQ(outbox.size(), joined.size());
}

TEST(Outbox, ReservedRoomTakesPacketsWithoutMovingThem) {
  Outbox outbox;
  add(outbox, 10, 1);
  outbox.reserve(3 * 1000);
  const auto* buffer = outbox.bytes().data();
  for (std::uint8_t i = 2; i <= 4; ++i) add(outbox, 1000, i);
  EXPECT_EQ(outbox.bytes().data(), buffer);
  EXPECT_EQ(packets_of(outbox), (std::vector<Bytes>{Bytes(10, 1), Bytes(1000, 2), Bytes(1000, 3), Bytes(1000, 4)}));
  // Room already there is not made again.
  outbox.clear();
  outbox.reserve(3010);
  EXPECT_EQ(outbox.bytes().data(), buffer);
}

TEST(Outbox, DroppedPacketsLeaveTheOthersWhole) {
  Outbox outbox;
  add(outbox, 3, 1);
  add(outbox, 5, 2);
  add(outbox, 7, 3);
  outbox.pop_back();
  EXPECT_EQ(packets_of(outbox), (std::vector<Bytes>{Bytes(3, 1), Bytes(5, 2)}));
  add(outbox, 2, 4);
  outbox.keep_first(1);
  EXPECT_EQ(packets_of(outbox), (std::vector<Bytes>{Bytes(3, 1)}));
  EXPECT_EQ(outbox.bytes().size(), 3u);
}

TEST(Outbox, ClearedAndMovedFromOutboxesTakePacketsAgain) {
  Outbox outbox;
  add(outbox, 100, 1);
  const auto* buffer = outbox.bytes().data();
  outbox.clear();
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(outbox.size(), 0u);
  add(outbox, 50, 2);
  // Cleared, it keeps its buffer.
  EXPECT_EQ(outbox.bytes().data(), buffer);
  Outbox taken = std::move(outbox);
  EXPECT_EQ(packets_of(taken), (std::vector<Bytes>{Bytes(50, 2)}));
  EXPECT_TRUE(outbox.empty());
  // With no room left, it makes a buffer of its own.
  add(outbox, 4, 3);
  EXPECT_EQ(packets_of(outbox), (std::vector<Bytes>{Bytes(4, 3)}));
}

}  // namespace
