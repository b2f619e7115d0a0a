// What decoding an OPACK payload allocates at its peak, counted by this test binary's operator new: never more than
// the budget the decoder counts against, whether the payload decodes or is refused, for payloads up to the cap of a
// message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/value.h"
#include "quorlet/remote_pairing/opack.h"
#include "quorlet/xpc/xpc.h"
#include "support/allocation_counter.h"

namespace {

using namespace quorlet::remote_pairing;
using namespace testsupport::allocations;
using Bytes = std::vector<std::uint8_t>;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;

constexpr std::size_t kCap = quorlet::xpc::kMaxXpcBodySize;

std::size_t budget(std::size_t size) {
  return std::min(kOpackDecodedBytesFloor + kOpackDecodedBytesPerByte * size, kOpackMaxDecodedBytes);
}

// An open array of `items` copies of the one-byte `tag`.
Bytes open_array_of(std::size_t items, std::uint8_t tag) {
  Bytes out{0xDF};
  out.insert(out.end(), items, tag);
  out.push_back(0x03);
  return out;
}

// An open dictionary of one-character keys, repeated, each to true.
Bytes open_dictionary_of_one_letter_keys(std::size_t entries) {
  Bytes out{0xEF};
  for (std::size_t i = 0; i < entries; ++i) {
    out.insert(out.end(), {0x41, static_cast<std::uint8_t>('a' + i % 26), 0x01});
  }
  out.push_back(0x03);
  return out;
}

Value application(std::size_t i) {
  return Value(Dictionary{{"CFBundleIdentifier", fmt::format("com.example.application{:06}", i)},
                          {"CFBundleVersion", "1.0.0"},
                          {"Enabled", true},
                          {"Size", std::int64_t{123456}}});
}

// Entries an application list would hold, as many as fit in `size` bytes; every entry encodes to the same length.
Bytes applications(std::size_t size) {
  const std::size_t per_entry = opack_encode(Value(Dictionary{{"application000000", application(0)}})).size() - 1;
  Dictionary apps;
  for (std::size_t i = 0; (i + 1) * per_entry + 2 <= size; ++i)
    apps.insert(fmt::format("application{:06}", i), application(i));
  return opack_encode(Value(std::move(apps)));
}

// Short keys to small dictionaries of a name, a number, a tag and a flag: more entries for the same bytes.
Bytes short_entries(std::size_t size) {
  Dictionary out;
  for (std::size_t i = 0; i * 84 < size; ++i) {
    out.insert(fmt::format("com.example.app{}", i), Dictionary{{"Name", fmt::format("Application {}", i)},
                                                               {"Version", std::int64_t(i)},
                                                               {"Tag", platform::plist::Data(8, 0x5A)},
                                                               {"Enabled", true}});
  }
  return opack_encode(Value(std::move(out)));
}

// Counted arrays of fourteen trues and 16-byte strings, `dense` and `strings` of them, in a tree of counted arrays
// (fourteen to a node): every container is counted exactly as it is made, so what is counted is what is held.
Bytes counted_tree(std::size_t dense, std::size_t strings) {
  std::vector<Bytes> level;
  for (std::size_t i = 0; i < dense; ++i) {
    Bytes leaf{0xDE};
    leaf.insert(leaf.end(), 14, 0x01);
    level.push_back(std::move(leaf));
  }
  for (std::size_t i = 0; i < strings; ++i) {
    Bytes leaf{0x50};
    leaf.insert(leaf.end(), 16, 'a');
    level.push_back(std::move(leaf));
  }
  while (level.size() > 1) {
    std::vector<Bytes> up;
    for (std::size_t i = 0; i < level.size(); i += 14) {
      const std::size_t n = std::min<std::size_t>(14, level.size() - i);
      Bytes node{static_cast<std::uint8_t>(0xD0 + n)};
      for (std::size_t j = i; j < i + n; ++j) node.insert(node.end(), level[j].begin(), level[j].end());
      up.push_back(std::move(node));
    }
    level = std::move(up);
  }
  return level[0];
}

TEST(OpackDecodeMemory, ApplicationListsAtTheCapDecodeWithinTheBudget) {
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"long identifiers", applications(kCap)},
      {"short keys", short_entries(kCap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.payload.size(), kCap);
    const PeakSince since;
    auto decoded = opack_decode(c.payload);
    const std::size_t added = since.added();
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_LE(added, budget(c.payload.size())) << "payload of " << c.payload.size() << " bytes";
    EXPECT_GT(decoded->as_dict()->size(), 100'000u);
  }
}

TEST(OpackDecodeMemory, PayloadsOfManySmallItemsAreRefusedWithinTheBudget) {
  const struct {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"open array of trues at the cap", open_array_of(kCap - 2, 0x01)},
      {"open array of small integers, a quarter of the cap", open_array_of(kCap / 4, 0x08)},
      {"open array of empty strings at the cap", open_array_of(kCap - 2, 0x40)},
      {"open dictionary of one-letter keys at the cap", open_dictionary_of_one_letter_keys((kCap - 2) / 3)},
      {"open array of empty counted arrays at the cap", open_array_of(kCap - 2, 0xD0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeakSince since;
    auto decoded = opack_decode(c.payload);
    const std::size_t added = since.added();
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "OPACK payload decodes to more memory than its size allows");
    EXPECT_LE(added, budget(c.payload.size())) << "payload of " << c.payload.size() << " bytes";
  }
}

// A string's text is held with a terminator behind it. Counted without it, this payload (16.3 MB, its decoded
// bytes just within the budget so counted) decoded and held about half a megabyte past the budget: one byte for
// each of its 600,000 strings. Where malloc rounds what it hands out (not under the sanitizers), each string and
// each array of fourteen also holds 8 bytes more than it asks for: counted as asked for, the refusal came 8 MB past
// the budget.
TEST(OpackDecodeMemory, StringsAreCountedWithTheirTerminator) {
  const Bytes payload = counted_tree(401'268, 600'000);
  ASSERT_LE(payload.size(), kCap);
  const PeakSince since;
  auto decoded = opack_decode(payload);
  const std::size_t added = since.added();
  // The refusal reaches the budget's last bytes; only the text of the error is made past it.
  EXPECT_LE(added, budget(payload.size()) + 1024) << "payload of " << payload.size() << " bytes";
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "OPACK payload decodes to more memory than its size allows");
}

// Small payloads decode under the floor whatever their shape.
TEST(OpackDecodeMemory, SmallPayloadsOfSmallItemsStillDecode) {
  auto trues = opack_decode(open_array_of(100'000, 0x01));
  ASSERT_TRUE(trues) << trues.error();
  EXPECT_EQ(trues->as_array()->size(), 100'000u);
  auto keys = opack_decode(open_dictionary_of_one_letter_keys(1000));
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->as_dict()->size(), 26u);
}

}  // namespace
