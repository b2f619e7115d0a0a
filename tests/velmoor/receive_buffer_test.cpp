// The receive buffer on its own: bytes stored at stream offsets in any order come out in order, once each, and the
// ranges held ahead of gaps stay merged and within their bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velmoor/receive_buffer.h"

using velmoor::ReceiveBuffer;
using velmoor::packets::Bytes;

namespace {

// The byte at a stream offset, so that bytes put at the wrong place show.
std::uint8_t stream_byte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset * 131 + (offset >> 8)); }

// Stored and expected bytes both come from here, so overlapping stores agree on their common
// bytes. Bytes misplaced by 256 show as well: offset 0 gives 0 and offset 256 gives 1.
Bytes stream_bytes(std::uint64_t offset, std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = stream_byte(offset + i);
  return bytes;
}

// Offsets well past a block boundary, so that ranges span blocks of the area.
constexpr std::uint64_t kFar = 3 * 4096 + 100;

// The stores are made in the order listed. Bytes from offset 0 up to in_order_end have no gap;
// held lists what lies beyond the first gap, lowest first, with each end one past the last byte.
struct StoreCase {
  std::string name;
  std::vector<std::pair<std::uint64_t, std::size_t>> stores;  // offset, length
  std::uint64_t in_order_end;
  ReceiveBuffer::Ranges held;
};

// GoogleTest finds this by the argument's type and prints the case's name in place of its
// contents.
void PrintTo(const StoreCase& c, std::ostream* out) { *out << c.name; }

class Stores : public testing::TestWithParam<StoreCase> {};

TEST_P(Stores, InOrderBytesAreTheStreamAndHeldRangesAreMerged) {
  const auto& c = GetParam();
  ReceiveBuffer buffer;
  // The last argument bounds the held ranges. No case here comes near 8, so each store must be
  // accepted, even one that brings nothing new.
  for (const auto& [offset, length] : c.stores) EXPECT_TRUE(buffer.store(offset, stream_bytes(offset, length), 8));
  EXPECT_EQ(buffer.in_order_end(), c.in_order_end);
  EXPECT_EQ(buffer.readable(), stream_bytes(0, c.in_order_end));
  EXPECT_EQ(buffer.held(), c.held);
  std::size_t held_bytes = 0;
  for (const auto& [begin, end] : c.held) held_bytes += end - begin;
  EXPECT_EQ(buffer.held_bytes(), held_bytes);
}

// Ranges join when they overlap or touch: [20, 30) and [40, 50) with [25, 45) become [20, 50),
// while [26, 29) between [20, 25) and [30, 35) leaves a byte free on both sides and stays apart.
// Bytes that close the first gap take along what they reach: [0, 35) swallows [20, 30) and stops
// short of [40, 50).
INSTANTIATE_TEST_SUITE_P(
    Ranges, Stores,
    testing::Values(
        StoreCase{"InOrder", {{0, 10}, {10, 5}}, 15, {}}, StoreCase{"AheadOfAGap", {{20, 10}}, 0, {{20, 30}}},
        StoreCase{"TouchingRangesJoin", {{20, 10}, {30, 5}, {15, 5}}, 0, {{15, 35}}},
        StoreCase{"OverlapAcrossTwoRangesJoinsThem", {{20, 10}, {40, 10}, {25, 20}}, 0, {{20, 50}}},
        StoreCase{"StoreCoveringRangesWhollyReplacesThem", {{20, 5}, {30, 5}, {40, 5}, {10, 50}}, 0, {{10, 60}}},
        StoreCase{"StoreInsideARangeChangesNothing", {{20, 30}, {25, 5}}, 0, {{20, 50}}},
        StoreCase{"RangesApartStayApart", {{20, 5}, {30, 5}, {26, 3}}, 0, {{20, 25}, {26, 29}, {30, 35}}},
        StoreCase{"FillingTheGapTakesTheRangeAlong", {{20, 10}, {0, 20}}, 30, {}},
        StoreCase{"InOrderBytesOverlappingARangeTakeItAlong", {{20, 10}, {0, 25}}, 30, {}},
        StoreCase{"InOrderBytesReachingPastARangeStopAtTheNextGap", {{20, 10}, {40, 10}, {0, 35}}, 35, {{40, 50}}},
        StoreCase{"InOrderBytesReachingARangeTheyTouch", {{20, 10}, {0, 20}, {40, 5}, {30, 10}}, 45, {}},
        StoreCase{"RepeatedInOrderBytesAreSkipped", {{0, 10}, {0, 10}, {5, 10}}, 15, {}},
        StoreCase{"BytesAlreadyInOrderAheadOfTheirRepeatAreSkipped", {{0, 10}, {20, 5}, {2, 30}}, 32, {}},
        StoreCase{"RangesAcrossBlocks", {{kFar, 5000}, {kFar - 4096, 4096}, {0, kFar - 4096}}, kFar + 5000, {}},
        StoreCase{"HeldRangeAcrossBlocksFillsInPieces", {{kFar, 9000}, {0, kFar + 10}}, kFar + 9000, {}}),
    [](const auto& info) { return info.param.name; });

// Taking bytes does not restart the offsets, which go on counting from the start of the stream.
// The store at 100 closes the gap up to 5000, so 4900 new and 3000 held bytes come out together.
TEST(ReceiveBuffer, TakeHandsOverTheInOrderBytesOnceAndHeldOnesFollowLater) {
  ReceiveBuffer buffer;
  buffer.store(0, stream_bytes(0, 100), 8);
  buffer.store(5000, stream_bytes(5000, 3000), 8);
  EXPECT_EQ(buffer.take(), stream_bytes(0, 100));
  EXPECT_TRUE(buffer.take().empty());
  buffer.store(100, stream_bytes(100, 4900), 8);
  EXPECT_EQ(buffer.take(), stream_bytes(100, 7900));
  EXPECT_TRUE(buffer.held().empty());
  // Gaps again after all of that: their blocks are found at the new offsets.
  buffer.store(9000, stream_bytes(9000, 500), 8);
  buffer.store(8000, stream_bytes(8000, 1000), 8);
  EXPECT_EQ(buffer.take(), stream_bytes(8000, 1500));
}

// With a bound of 2, the byte at 14 would need a third range and is refused without a trace. The
// byte at 13 then extends [12, 13), and the one at 11 joins both ranges into [10, 15).
TEST(ReceiveBuffer, RangesBeyondTheBoundAreRefusedButJoiningOrGrowingOnesAreNot) {
  ReceiveBuffer buffer;
  EXPECT_TRUE(buffer.store(10, stream_bytes(10, 1), 2));
  EXPECT_TRUE(buffer.store(12, stream_bytes(12, 1), 2));
  // A third range is refused whole.
  EXPECT_FALSE(buffer.store(14, stream_bytes(14, 1), 2));
  EXPECT_EQ(buffer.held(), (ReceiveBuffer::Ranges{{10, 11}, {12, 13}}));
  EXPECT_EQ(buffer.held_bytes(), 2u);
  // Growing a range or joining two needs no new one.
  EXPECT_TRUE(buffer.store(13, stream_bytes(13, 2), 2));
  EXPECT_TRUE(buffer.store(11, stream_bytes(11, 1), 2));
  EXPECT_EQ(buffer.held(), (ReceiveBuffer::Ranges{{10, 15}}));
  EXPECT_TRUE(buffer.store(20, stream_bytes(20, 1), 2));
  // Two ranges are held again, the most allowed, but bytes that continue the in-order part need no
  // range of their own. They reach 10 and take [10, 15) along.
  EXPECT_TRUE(buffer.store(0, stream_bytes(0, 10), 2));
  EXPECT_EQ(buffer.take(), stream_bytes(0, 15));
  EXPECT_EQ(buffer.held(), (ReceiveBuffer::Ranges{{20, 21}}));
}

// The expected list is in order of report, not of offset, and has at most three ranges even when
// more are held.
struct ReportCase {
  std::string name;
  std::vector<std::pair<std::uint64_t, std::size_t>> stores;  // offset, length
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reported;
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class Reports : public testing::TestWithParam<ReportCase> {};

TEST_P(Reports, TheRangeTheLatestBytesWentToComesFirstThenTheOnesBefore) {
  const auto& c = GetParam();
  ReceiveBuffer buffer;
  for (const auto& [offset, length] : c.stores) EXPECT_TRUE(buffer.store(offset, stream_bytes(offset, length), 8));
  EXPECT_EQ(buffer.reported_ranges(), c.reported);
}

// Storing [11, 13) extends the oldest of four ranges and puts [10, 13) first, which pushes [30,
// 31) off the list. In the case that starts at 70, [0, 10) makes the newest range in order,
// leaving 30 and 50 of the latest three. The free place goes to 70, the lowest remaining range,
// although 90 was stored after it.
INSTANTIATE_TEST_SUITE_P(
    Ranges, Reports,
    testing::Values(
        ReportCase{"NothingHeld", {{0, 10}}, {}}, ReportCase{"OneRange", {{20, 5}}, {{20, 25}}},
        ReportCase{"HigherAndHigher", {{10, 1}, {30, 1}, {50, 1}, {70, 1}}, {{70, 71}, {50, 51}, {30, 31}}},
        ReportCase{"LowerAndLower", {{70, 1}, {50, 1}, {30, 1}, {10, 1}}, {{10, 11}, {30, 31}, {50, 51}}},
        ReportCase{"BytesInAnOlderRangeBringItFirst",
                   {{10, 1}, {30, 1}, {50, 1}, {70, 1}, {11, 2}},
                   {{10, 13}, {70, 71}, {50, 51}}},
        ReportCase{"BytesRepeatedInsideARangeBringItFirst",
                   {{10, 5}, {30, 1}, {50, 1}, {11, 2}},
                   {{10, 15}, {50, 51}, {30, 31}}},
        ReportCase{"RangesJoinedAreReportedOnce", {{10, 1}, {30, 1}, {50, 1}, {11, 19}}, {{10, 31}, {50, 51}}},
        ReportCase{"RangesThatFollowOnAreNotReportedAndTheLowestOfTheRestFillTheirPlace",
                   {{70, 1}, {90, 1}, {50, 1}, {30, 1}, {10, 1}, {0, 10}},
                   {{30, 31}, {50, 51}, {70, 71}}},
        ReportCase{"ALaterRangeIsNotReportedTwiceWhenItFillsAPlace", {{50, 1}, {30, 1}, {10, 1}, {0, 31}}, {{50, 51}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
