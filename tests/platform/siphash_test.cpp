// SipHash-2-4 against the reference vectors, and the tables' keyed hash.
#include "platform/core/siphash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::core::siphash24;
using platform::core::table_hash;

TEST(SipHash, ReferenceVectors) {
  // vectors_sip64 of the SipHash reference code: key 00..0f, message the first `i` bytes of 00 01 02 ..., the
  // 64-bit result written little-endian. Lengths 0 to 15 cover a last word of every size, alone and after a whole one.
  constexpr std::array<std::uint64_t, 16> expected = {
      0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
      0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
      0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
      0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
  };
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> message;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(siphash24(key, message), expected[i]);
    message.push_back(static_cast<std::uint8_t>(i));
  }
}

TEST(TableHash, IsTheSameForEqualKeysAndSpreadsOthers) {
  EXPECT_EQ(table_hash("UniqueDeviceID"), table_hash(std::string("UniqueDeviceID")));
  // Keys that differ in a character or two spread over the slots of a table as large as their number.
  std::array<int, 4096> slots{};
  for (int i = 0; i < 4096; ++i) ++slots[table_hash("key" + std::to_string(i)) & 4095];
  int crowded = 0;
  for (int n : slots) crowded = std::max(crowded, n);
  EXPECT_LT(crowded, 16);
}

}  // namespace
