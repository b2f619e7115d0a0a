// The shared big- and little-endian loads and stores, and their bounds.
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"

namespace {

using platform::bytes::ByteReader;
using platform::bytes::ByteView;

// Checks the loads, the reader and the writers against one eight-byte array in which the byte at
// index i is i + 1, so an expected value spells out the offsets read and their order. The free
// loads take an offset and give no value when the field does not fit. ByteReader keeps a position
// that a failed read leaves where it was, while the in-place stores report the same condition by
// throwing.
constexpr std::array<std::uint8_t, 8> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteLoad, ReadsBothOrdersAtAnyOffset) {
  EXPECT_EQ(platform::bytes::load_be<std::uint16_t>(kBytes, 1), 0x0203);
  EXPECT_EQ(platform::bytes::load_le<std::uint16_t>(kBytes, 1), 0x0302);
  EXPECT_EQ(platform::bytes::load_be<std::uint32_t>(kBytes, 4), 0x05060708u);
  EXPECT_EQ(platform::bytes::load_le<std::uint32_t>(kBytes, 0), 0x04030201u);
  EXPECT_EQ(platform::bytes::load_be<std::uint64_t>(kBytes, 0), 0x0102030405060708u);
  EXPECT_EQ(platform::bytes::load_le<std::uint64_t>(kBytes, 0), 0x0807060504030201u);
  EXPECT_EQ(platform::bytes::load_be_width(kBytes, 2, 3), 0x030405u);
  EXPECT_EQ(platform::bytes::load_le_width(kBytes, 2, 3), 0x050403u);
  // Offset 8 is the end of the array, where a field of width 0 still fits and reads as 0; at
  // offset 9 even that gives no value.
  EXPECT_EQ(platform::bytes::load_be_width(kBytes, 8, 0), 0u);
}

TEST(ByteLoad, ReadsAFixedFieldOfAFixedSizeBuffer) {
  const std::span<const std::uint8_t, 8> fixed(kBytes);
  // The offset is a template argument here. The extra parentheses keep its comma from splitting
  // the macro's arguments.
  EXPECT_EQ((platform::bytes::load_be<std::uint32_t, 4>(fixed)), 0x05060708u);
  EXPECT_EQ((platform::bytes::load_le<std::uint16_t, 6>(fixed)), 0x0807);
}

TEST(ByteLoad, PastTheEndIsNoValue) {
  struct Case {
    std::size_t at;
    std::size_t width;
  };
  // The last two cases wrap: SIZE_MAX + 2 is 1, so a bounds check that added offset and width
  // would accept them.
  for (const auto [at, width] :
       {Case{7, 2}, Case{8, 1}, Case{9, 0}, Case{5, 4}, Case{0, 9}, Case{SIZE_MAX, 2}, Case{2, SIZE_MAX}}) {
    SCOPED_TRACE(testing::Message() << "at " << at << ", width " << width);
    EXPECT_EQ(platform::bytes::load_be_width(kBytes, at, width), std::nullopt);
    EXPECT_EQ(platform::bytes::load_le_width(kBytes, at, width), std::nullopt);
  }
  EXPECT_EQ(platform::bytes::load_be<std::uint32_t>(ByteView(kBytes).first(3), 0), std::nullopt);
  EXPECT_EQ(platform::bytes::load_le<std::uint16_t>(ByteView{}, 0), std::nullopt);
}

TEST(ByteReader, ReadsFieldsInTurn) {
  ByteReader reader(kBytes);
  EXPECT_EQ(reader.be<std::uint8_t>(), 0x01);
  EXPECT_EQ(reader.le<std::uint16_t>(), 0x0302);
  EXPECT_EQ(reader.be_width(3), 0x040506u);
  EXPECT_EQ(reader.position(), 6u);
  EXPECT_EQ(reader.remaining(), 2u);
  EXPECT_EQ(std::vector(reader.rest().begin(), reader.rest().end()), (std::vector<std::uint8_t>{0x07, 0x08}));
  // rest() did not advance the reader, so both bytes are still there to take. The result points
  // into the array and is not a copy.
  const auto taken = reader.take(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data(), kBytes.data() + 6);
  EXPECT_TRUE(reader.empty());
}

TEST(ByteReader, AReadThatDoesNotFitConsumesNothing) {
  ByteReader reader(ByteView(kBytes).first(3));
  EXPECT_EQ(reader.be<std::uint32_t>(), std::nullopt);
  EXPECT_EQ(reader.le<std::uint32_t>(), std::nullopt);
  EXPECT_EQ(reader.be_width(4), std::nullopt);
  EXPECT_EQ(reader.take(4), std::nullopt);
  EXPECT_FALSE(reader.skip(4));
  EXPECT_EQ(reader.position(), 0u);
  EXPECT_TRUE(reader.skip(1));
  EXPECT_EQ(reader.be<std::uint16_t>(), 0x0203);
  EXPECT_EQ(reader.be<std::uint8_t>(), std::nullopt);
  EXPECT_EQ(reader.position(), 3u);
}

TEST(ByteWriter, AppendsBothOrdersInTheNamedWidth) {
  std::vector<std::uint8_t> out;
  platform::bytes::append_be<std::uint16_t>(out, 0x0102);
  platform::bytes::append_le<std::uint32_t>(out, 0x06050403);
  // The width keeps the low three bytes, 07 08 09, and drops the leading FF.
  platform::bytes::append_be_width(out, 0xFF070809, 3);
  platform::bytes::append_le_width(out, 0x0B0A, 2);
  platform::bytes::append_be<std::uint64_t>(out, 0x0C0D0E0F10111213);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                                            0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13}));
}

TEST(ByteWriter, StoresInPlaceAndRefusesAFieldPastTheEnd) {
  std::array<std::uint8_t, 6> buffer{};
  platform::bytes::store_be<std::uint16_t>(buffer, 0, 0x0102);
  platform::bytes::store_le<std::uint32_t>(buffer, 2, 0x06050403);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_THROW(platform::bytes::store_be<std::uint16_t>(buffer, 5, 0), std::out_of_range);
  EXPECT_THROW(platform::bytes::store_le<std::uint32_t>(buffer, SIZE_MAX, 0), std::out_of_range);
  // One byte would have fitted at offset 5, yet the refused store left it alone: the bounds are
  // checked before anything is written.
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
