// What decoding an XPC object allocates at its peak, counted by this test binary's operator new: never more than the
// budget the decoder counts against, for bodies up to the cap of a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/bytes/byte_writer.h"
#include "quorlet/xpc/format.h"
#include "quorlet/xpc/xpc.h"
#include "support/allocation_counter.h"

namespace {

using namespace quorlet::xpc;
using namespace testsupport::allocations;
using Bytes = std::vector<std::uint8_t>;

std::size_t budget(std::size_t size) {
  return std::min(kXpcDecodedBytesFloor + kXpcDecodedBytesPerByte * size, kXpcMaxDecodedBytes);
}

// Entries of `key_length`-character keys, each to `value`, until the body has about `size` bytes.
Bytes dictionary(std::size_t size, std::size_t key_length, const XPCObject& value) {
  XPCDictionary entries;
  Bytes sample;
  value.encode_object(sample);
  // The key, its NUL and its padding, then the value; the payload and dictionary headers take 20 bytes.
  const std::size_t per_entry = (key_length + 4) / 4 * 4 + sample.size();
  for (std::size_t i = 0; 20 + (i + 1) * per_entry <= size; ++i) {
    std::string key = fmt::format("{:0{}x}", i, key_length);
    entries.insert(std::move(key), value);
  }
  return XPCObject(std::move(entries)).encode();
}

struct MemoryCase {
  const char* name;
  Bytes (*build)();
};

class XpcDecodePeak : public testing::TestWithParam<MemoryCase> {};

TEST_P(XpcDecodePeak, StaysWithinTheBudget) {
  const Bytes body = GetParam().build();
  ASSERT_LE(body.size(), kMaxXpcBodySize);
  const PeakSince since;
  auto decoded = XPCObject::decode(body);
  const std::size_t added = since.added();
  EXPECT_TRUE(decoded) << decoded.error().debug();
  EXPECT_LE(added, budget(body.size())) << "body of " << body.size() << " bytes";
}

// Read straight into a property list, the peak stays within the same budget.
TEST_P(XpcDecodePeak, ReadIntoAPropertyListStaysWithinTheBudget) {
  const Bytes body = GetParam().build();
  const PeakSince since;
  auto decoded = XPCObject::decode_plist(body);
  const std::size_t added = since.added();
  EXPECT_TRUE(decoded) << decoded.error().debug();
  EXPECT_LE(added, budget(body.size())) << "body of " << body.size() << " bytes";
}

constexpr std::size_t kCap = kMaxXpcBodySize;

INSTANTIATE_TEST_SUITE_P(
    AtTheCap, XpcDecodePeak,
    testing::Values(
        // Keys held inside the string itself and keys on the heap, with the smallest value.
        MemoryCase{"short_keys", [] { return dictionary(kCap, 11, XPCObject(XPCNull{})); }},
        MemoryCase{"long_keys", [] { return dictionary(kCap, 40, XPCObject(XPCNull{})); }},
        MemoryCase{"keys_to_small_dictionaries",
                   [] {
                     return dictionary(kCap, 24, XPCObject(XPCDictionary{{"Name", "Application"}, {"Enabled", true}}));
                   }},
        MemoryCase{"array_of_nulls", [] { return XPCObject(XPCArray((kCap - 20) / 4)).encode(); }},
        MemoryCase{"array_of_short_strings",
                   [] { return XPCObject(XPCArray((kCap - 20) / 16, XPCObject("s"))).encode(); }},
        // As a property list each becomes its text, on the heap.
        MemoryCase{"array_of_uuids",
                   [] { return XPCObject(XPCArray((kCap - 20) / 20, XPCObject(XPCUuid{}))).encode(); }},
        // As a property list it becomes a dictionary of its id and its value, the value taken over whole.
        MemoryCase{"file_transfer_of_an_array_of_nulls",
                   [] { return XPCObject(XPCFileTransfer(7, XPCObject(XPCArray((kCap - 32) / 4)))).encode(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Inputs refused, read either way, without allocating more than the budget on the way.
class XpcDecodePeakRefused : public testing::TestWithParam<MemoryCase> {};

TEST_P(XpcDecodePeakRefused, StaysWithinTheBudget) {
  const Bytes body = GetParam().build();
  const auto check = [&](const char* form, auto decode) {
    const PeakSince since;
    const bool refused = !decode(body);
    EXPECT_TRUE(refused) << form;
    EXPECT_LE(since.added(), budget(body.size())) << form;
  };
  check("read as XPC", [](const Bytes& bytes) { return XPCObject::decode(bytes).has_value(); });
  check("read as a property list", [](const Bytes& bytes) { return XPCObject::decode_plist(bytes).has_value(); });
}

INSTANTIATE_TEST_SUITE_P(
    Refused, XpcDecodePeakRefused,
    testing::Values(
        // A quarter of the cap, its count announcing one item more than its input holds: no room is made for more
        // items than the input can hold.
        MemoryCase{"array_counting_an_item_more_than_its_input_holds",
                   [] {
                     constexpr std::size_t kItems = (kCap / 4 - 20) / 4;
                     Bytes body = XPCObject(XPCArray(kItems)).encode();
                     // The payload header, the array's type code and its body's length come before its count.
                     platform::bytes::store_le<std::uint32_t>(body, 16, kItems + 1);
                     return body;
                   }},
        // Each UUID becomes a text on the heap as a property list. Behind file transfers, whose room is counted as
        // it is taken and takes the budget's floor, their slots alone fit in what is left, but not with their texts.
        MemoryCase{"array_of_uuids_behind_file_transfers_taking_the_floor",
                   [] {
                     XPCArray items(874'000, XPCObject(XPCFileTransfer(7, XPCObject(XPCNull{}))));
                     items.insert(items.end(), 80'000, XPCObject(XPCUuid{}));
                     return XPCObject(std::move(items)).encode();
                   }},
        // Each a dictionary of two entries as a property list: more than the budget holds at the cap.
        MemoryCase{"array_of_file_transfers",
                   [] {
                     return XPCObject(XPCArray((kCap - 20) / 16, XPCObject(XPCFileTransfer(7, XPCObject(XPCNull{})))))
                         .encode();
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The debug form of a decoded message keeps to the bound of a log line, and so does what making it takes: a key as
// long as the message (of control bytes, escaped to several characters each) is cut before it is quoted.
TEST(XpcDebugFormPeak, ALongKeyCostsTheBoundNotItsLength) {
  XPCDictionary entries;
  entries.insert(std::string(kCap / 2, '\x01'), XPCObject(XPCNull{}));
  const XPCObject object(std::move(entries));
  const PeakSince since;
  const std::string text = object.debug();
  EXPECT_LE(since.added(), std::size_t{1} << 20);
  EXPECT_LE(text.size(), std::size_t{1} << 17);
}

}  // namespace
