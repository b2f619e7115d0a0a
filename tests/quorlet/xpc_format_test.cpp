// XPC objects and messages against byte fixtures, one case per malformed field, and the property-list mapping.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/bounded_text.h"
#include "quorlet/device_socket.h"
#include "quorlet/xpc/format.h"
#include "quorlet/xpc/xpc.h"
#include "support/hex.h"
#include "support/log_capture.h"

using namespace quorlet;
using namespace quorlet::xpc;
using testsupport::hex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Puts the eight-byte payload header in front of an encoded object: the magic, then version 5 as a
// little-endian word. XPCObject::decode and decode_plist expect this header; decode_object does
// not, so the two kinds of input must not be mixed.
Bytes payload(const Bytes& object) {
  Bytes out = hex("42 37 13 42 05 00 00 00");
  out.insert(out.end(), object.begin(), object.end());
  return out;
}

// Gives the object's own bytes without the payload header, so the result starts with the type
// code, as the fixtures do. XPCObject::encode is the form that has the header.
Bytes encoded(const XPCObject& object) {
  Bytes out;
  object.encode_object(out);
  return out;
}

// Decodes from the first byte, with no header expected. The cursor is dropped afterwards, so a
// caller does not learn how many bytes the object took.
Result<XPCObject> decode_one(const Bytes& bytes) {
  XPCCursor cursor{bytes, 0};
  return XPCObject::decode_object(cursor);
}

// The sixteen bytes all differ, so a group written in another byte order would show both in the
// fixture and in the text form that ToPlistByVariant expects.
const XPCUuid kUuid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// `bytes` is the hex of the bare object, starting at its type code; a test that needs a whole
// payload wraps it in payload() first.
struct ObjectCase {
  const char* name;
  XPCObject object;
  const char* bytes;
};

// Both tests on this fixture run over the same cases, so a new ObjectCase is checked as bytes, as
// a decoded value and as a property list at once.
class XpcObjectFixture : public testing::TestWithParam<ObjectCase> {};

// Each fixture is encoded byte for byte and decoded back to the same value.
TEST_P(XpcObjectFixture, EncodesAndDecodesByteForByte) {
  const auto& c = GetParam();
  EXPECT_EQ(encoded(c.object), hex(c.bytes));
  auto decoded = decode_one(hex(c.bytes));
  // Stops here on failure, because the next line dereferences the result.
  ASSERT_TRUE(decoded) << decoded.error().debug();
  EXPECT_EQ(*decoded, c.object);
}

// Lengths count what follows them without padding. A string's length includes its NUL: "ab" has
// length 3 and one more zero fills the word. Five bytes of data take three bytes of padding, four
// take none. A container's length includes its count: dictionary_keys has 4 for the count and 8
// for each of two entries (key 4, null 4), which makes 20, or 0x14. A file transfer has no length,
// just its id and then the object it carries.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, XpcObjectFixture,
    testing::Values(ObjectCase{"null", XPCNull{}, "00 10 00 00"},
                    ObjectCase{"bool_true", true, "00 20 00 00 01 00 00 00"},
                    ObjectCase{"bool_false", false, "00 20 00 00 00 00 00 00"},
                    ObjectCase{"int64", std::int64_t{-2}, "00 30 00 00 FE FF FF FF FF FF FF FF"},
                    ObjectCase{"uint64", std::uint64_t{0x0102030405060708}, "00 40 00 00 08 07 06 05 04 03 02 01"},
                    ObjectCase{"double", 1.5, "00 50 00 00 00 00 00 00 00 00 F8 3F"},
                    ObjectCase{"date", XPCDate{1'000'000'000}, "00 70 00 00 00 CA 9A 3B 00 00 00 00"},
                    ObjectCase{"string", "abc", "00 90 00 00 04 00 00 00 61 62 63 00"},
                    ObjectCase{"empty_string", "", "00 90 00 00 01 00 00 00 00 00 00 00"},
                    ObjectCase{"string_padded", "ab", "00 90 00 00 03 00 00 00 61 62 00 00"},
                    ObjectCase{"data_5", XPCData{1, 2, 3, 4, 5}, "00 80 00 00 05 00 00 00 01 02 03 04 05 00 00 00"},
                    ObjectCase{"data_4", XPCData{1, 2, 3, 4}, "00 80 00 00 04 00 00 00 01 02 03 04"},
                    ObjectCase{"uuid", kUuid, "00 A0 00 00 12 34 56 78 9A BC DE F0 01 23 45 67 89 AB CD EF"},
                    ObjectCase{"empty_dictionary", XPCDictionary{}, "00 F0 00 00 04 00 00 00 00 00 00 00"},
                    ObjectCase{"dictionary_keys", XPCDictionary{{"ab", XPCNull{}}, {"abc", XPCNull{}}},
                               "00 F0 00 00 14 00 00 00 02 00 00 00 61 62 00 00 00 10 00 00 61 62 63 00 00 10 00 00"},
                    ObjectCase{"array", XPCArray{true, XPCNull{}},
                               "00 E0 00 00 10 00 00 00 02 00 00 00 00 20 00 00 01 00 00 00 00 10 00 00"},
                    ObjectCase{"file_transfer", XPCFileTransfer(7, std::uint64_t{9}),
                               "00 A0 01 00 07 00 00 00 00 00 00 00 00 40 00 00 09 00 00 00 00 00 00 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Read straight into a property list, each fixture gives what its XPC form converts to.
TEST_P(XpcObjectFixture, ReadsStraightIntoItsPropertyList) {
  const auto& c = GetParam();
  // decode_plist takes a whole payload, so the fixture gets its header here, unlike in the test
  // above.
  auto plist = XPCObject::decode_plist(payload(hex(c.bytes)));
  ASSERT_TRUE(plist) << plist.error().debug();
  EXPECT_EQ(*plist, c.object.to_plist());
}

TEST(XpcObject, EmptyDictionaryPayloadIsTwentyBytes) {
  EXPECT_EQ(XPCObject(XPCDictionary{}).encode(), hex("42 37 13 42 05 00 00 00 00 F0 00 00 04 00 00 00 00 00 00 00"));
}

// The value fills four bytes but the first alone decides, and anything other than zero there is
// true: 07 reads as true whatever the FF bytes after it say. The other three must still be
// present, as the bool_cut case shows.
TEST(XpcObject, BoolReadsOnlyItsFirstByte) { EXPECT_EQ(decode_one(hex("00 20 00 00 07 FF FF FF")), XPCObject(true)); }

TEST(XpcObject, RepeatedKeyKeepsFirstPositionWithSecondValue) {
  // The count is 3, for the entries a=1, b=null and a=2. The body length is left at zero, which
  // decoding does not mind.
  auto decoded =
      decode_one(hex("00 F0 00 00 00 00 00 00 03 00 00 00"
                     "61 00 00 00 00 30 00 00 01 00 00 00 00 00 00 00"
                     "62 00 00 00 00 10 00 00"
                     "61 00 00 00 00 30 00 00 02 00 00 00 00 00 00 00"));
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const auto& dict = *decoded->as<XPCDictionary>();
  // Three entries were read but two remain. The second "a" overwrote the value in the first slot
  // instead of moving the key behind "b".
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(dict.begin()->first, "a");
  EXPECT_EQ(dict.begin()->second, XPCObject(std::int64_t{2}));
}

TEST(XpcObject, ContainerBodyLengthsAreNotChecked) {
  // The length claims 0xFFFFFFFF bytes while the count says one item. Decoding goes by the count,
  // so the single null is read and the length changes nothing.
  EXPECT_EQ(decode_one(hex("00 E0 00 00 FF FF FF FF 01 00 00 00 00 10 00 00")), XPCObject(XPCArray{XPCNull{}}));
}

TEST(XpcObject, BytesAfterTheRootAreIgnored) {
  // The null root ends after its four-byte type code, and the four bytes behind it neither fail
  // the decode nor alter the value.
  auto bytes = payload(hex("00 10 00 00 DE AD BE EF"));
  EXPECT_EQ(XPCObject::decode(bytes), XPCObject(XPCNull{}));
}

// The kinds of failure the switch below tells apart. Short is input that ends inside an object and
// comes back as a stream error; NotEnough is a payload too small for its eight-byte header and
// carries both sizes instead.
enum class Failure { Short, NotEnough, BadMagic, BadVersion, UnknownType, CString, TooDeep };

// One broken payload and the error it must give. `type_code` matters for UnknownType alone, where
// the error has to name the code that was read; the other cases leave it at zero.
struct MalformedCase {
  const char* name;
  Bytes bytes;  // a whole payload
  Failure failure;
  std::uint32_t type_code = 0;
};

// Every case runs through both readers, so a new one also checks that decode_plist gives the same
// error as decode.
class XpcMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(XpcMalformed, FailsWithTheFieldsError) {
  const auto& c = GetParam();
  auto decoded = XPCObject::decode(c.bytes);
  // Reading the error below needs a failed result, so a payload that decodes after all ends the
  // test here.
  ASSERT_FALSE(decoded);
  const auto& e = decoded.error();
  switch (c.failure) {
    case Failure::Short:
      EXPECT_EQ(e.io_error(), make_error_code(StreamErrc::short_buffer));
      EXPECT_EQ(e.io_error()->message(), "failed to fill whole buffer");
      break;
    case Failure::NotEnough:
      // The pair is the size received, then the size required. For seven_bytes that is 7 and 8,
      // while the message names them the other way round.
      EXPECT_EQ(e.sizes(), std::pair(c.bytes.size(), std::size_t{8}));
      EXPECT_EQ(e.message(), fmt::format("not enough bytes, expected 8, got {}", c.bytes.size()));
      break;
    case Failure::BadMagic: EXPECT_EQ(e, DeviceError::xpc(XPCError::invalid_xpc_magic())); break;
    case Failure::BadVersion: EXPECT_EQ(e, DeviceError::xpc(XPCError::unexpected_xpc_version())); break;
    case Failure::UnknownType:
      EXPECT_EQ(e, DeviceError::xpc(XPCError::unknown_xpc_type(c.type_code)));
      EXPECT_EQ(e.xpc_error()->message(), fmt::format("unknown XPC type: {}", c.type_code));
      break;
    case Failure::CString: EXPECT_EQ(e, DeviceError::xpc(XPCError::invalid_c_string())); break;
    // Just the kind is compared, so the wording of the depth error can change without touching
    // this test.
    case Failure::TooDeep: EXPECT_EQ(e.kind(), DeviceErrorKind::UnexpectedResponse) << e.debug(); break;
  }
}

TEST_P(XpcMalformed, ReadingIntoAPropertyListFailsTheSame) {
  const auto& c = GetParam();
  auto plist = XPCObject::decode_plist(c.bytes);
  ASSERT_FALSE(plist);
  // The expected error comes from decoding the same bytes as XPC, so the two readers cannot drift
  // apart even where the test above checks no more than a kind.
  EXPECT_EQ(plist.error(), XPCObject::decode(c.bytes).error());
}

// Builds `depth` arrays, each holding the next, around one null. A level is twelve bytes: type
// code, a length of zero that decoding does not check, and a count of one. The input is complete
// at any depth, so a refusal can come from the nesting but not from missing bytes.
Bytes nested_arrays(int depth) {
  Bytes object;
  for (int i = 0; i < depth; ++i) {
    auto level = hex("00 E0 00 00 00 00 00 00 01 00 00 00");
    object.insert(object.end(), level.begin(), level.end());
  }
  auto leaf = hex("00 10 00 00");
  object.insert(object.end(), leaf.begin(), leaf.end());
  return payload(object);
}

// Each payload is meant to break one thing, with what comes before it valid, so that the error
// belongs to that field. type_1001 shows that the whole 32-bit code is compared, since 0x1001 is
// not taken for null's 0x1000. data_huge_length announces 0xFFFFFFFF bytes and has two, which must
// end as a short read. key_not_utf8 has C3, the start of a two-byte sequence, followed by the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, XpcMalformed,
    testing::Values(
        MalformedCase{"seven_bytes", hex("42 37 13 42 05 00 00"), Failure::NotEnough},
        MalformedCase{"wrong_magic", hex("42 37 13 43 05 00 00 00 00 10 00 00"), Failure::BadMagic},
        MalformedCase{"wrong_version", hex("42 37 13 42 04 00 00 00 00 10 00 00"), Failure::BadVersion},
        MalformedCase{"no_root", payload({}), Failure::Short},
        MalformedCase{"type_code_cut", payload(hex("00 10")), Failure::Short},
        MalformedCase{"type_6000", payload(hex("00 60 00 00")), Failure::UnknownType, 0x6000},
        MalformedCase{"type_1001", payload(hex("01 10 00 00")), Failure::UnknownType, 0x1001},
        MalformedCase{"int_cut", payload(hex("00 30 00 00 01 02 03")), Failure::Short},
        MalformedCase{"bool_cut", payload(hex("00 20 00 00 01")), Failure::Short},
        MalformedCase{"uuid_cut", payload(hex("00 A0 00 00 01 02 03 04")), Failure::Short},
        MalformedCase{"data_huge_length", payload(hex("00 80 00 00 FF FF FF FF 01 02")), Failure::Short},
        MalformedCase{"data_length_cut", payload(hex("00 80 00 00 05 00")), Failure::Short},
        MalformedCase{"string_length_zero", payload(hex("00 90 00 00 00 00 00 00")), Failure::CString},
        MalformedCase{"string_inner_nul", payload(hex("00 90 00 00 04 00 00 00 61 00 63 00")), Failure::CString},
        MalformedCase{"string_no_nul", payload(hex("00 90 00 00 04 00 00 00 61 62 63 64")), Failure::CString},
        MalformedCase{"string_not_utf8", payload(hex("00 90 00 00 04 00 00 00 61 FF 63 00")), Failure::CString},
        MalformedCase{"string_cut", payload(hex("00 90 00 00 08 00 00 00 61 62")), Failure::Short},
        MalformedCase{"array_missing_item", payload(hex("00 E0 00 00 00 00 00 00 03 00 00 00 00 10 00 00")),
                      Failure::Short},
        MalformedCase{"array_count_cut", payload(hex("00 E0 00 00 00 00 00 00 03 00")), Failure::Short},
        MalformedCase{"array_bad_item", payload(hex("00 E0 00 00 00 00 00 00 01 00 00 00 00 B0 00 00")),
                      Failure::UnknownType, 0xB000},
        MalformedCase{"key_without_nul", payload(hex("00 F0 00 00 00 00 00 00 01 00 00 00 61 62")), Failure::CString},
        MalformedCase{"key_not_utf8", payload(hex("00 F0 00 00 00 00 00 00 01 00 00 00 C3 00 00 00 00 10 00 00")),
                      Failure::CString},
        MalformedCase{"dictionary_value_missing", payload(hex("00 F0 00 00 00 00 00 00 01 00 00 00 61 00 00 00")),
                      Failure::Short},
        MalformedCase{"file_transfer_id_cut", payload(hex("00 A0 01 00 01 00 00 00")), Failure::Short},
        MalformedCase{"file_transfer_without_data", payload(hex("00 A0 01 00 01 00 00 00 00 00 00 00")),
                      Failure::Short},
        MalformedCase{"nested_65_levels", nested_arrays(65), Failure::TooDeep}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: 64 arrays around a null still decode, and the 65 in nested_65_levels do
// not. Both sides need to change together if the limit moves.
TEST(XpcObject, SixtyFourLevelsOfNestingDecode) { EXPECT_TRUE(XPCObject::decode(nested_arrays(64))); }

// Encoded bytes of a container of `count` items whose bodies `item(i)` writes, with the container's header.
template <class Item>
Bytes container(std::uint32_t code, std::uint32_t count, std::size_t items, Item item) {
  Bytes out;
  // Writes three little-endian words: the type code, a body length of zero and the count. `count`
  // is what the header claims and `items` is how many are really written, so a caller can make the
  // two disagree.
  for (std::uint32_t v : {code, 0u, count})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  for (std::size_t i = 0; i < items; ++i) item(out, i);
  return out;
}

// A null is its type code and nothing more, which makes it the smallest item a container can hold:
// four bytes.
void put_null(Bytes& out) { out.insert(out.end(), {0x00, 0x10, 0x00, 0x00}); }

// A key of exactly seven characters, unique per index: with its NUL it takes eight bytes and no padding.
void put_key(Bytes& out, std::size_t i) {
  // Six hex digits pad the index, so index 1000 becomes "k0003e8". The fixed width holds for
  // indexes up to 0xffffff; a larger one would lengthen the key and break the twelve bytes per
  // entry that the budget case counts on.
  const std::string key = fmt::format("k{:06x}", i);
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
}

// payload() adds eight bytes, so they are taken off here; an object of this size then gives a body
// of exactly the maximum.
constexpr std::size_t kCap = kMaxXpcBodySize - 8;  // the root object of a body at the cap

// A dictionary of a quarter million keys decodes in time linear in its size (a key search per insert took minutes
// here), keeps its order, and its last entry, repeating the first key, replaces the first value in place.
TEST(XpcObject, LargeDictionaryKeepsOrderAndReplacesARepeatedKey) {
  // 262144 is 0x40000, so the last distinct key has index 0x3ffff and reads "k03ffff", the one
  // looked up below.
  constexpr std::size_t kKeys = 262144;
  // One entry more than there are distinct keys: the extra one, at index kKeys, repeats key 0 with
  // the value true, while the others hold null. The header's count includes it, or it would never
  // be read.
  auto bytes = payload(container(0xF000, kKeys + 1, kKeys + 1, [](Bytes& out, std::size_t i) {
    put_key(out, i == kKeys ? 0 : i);
    if (i == kKeys) out.insert(out.end(), {0x00, 0x20, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    else put_null(out);
  }));
  auto decoded = XPCObject::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().debug();
  const auto& dict = *decoded->as<XPCDictionary>();
  // The repeated key adds no entry, so the size is kKeys and not kKeys + 1.
  ASSERT_EQ(dict.size(), kKeys);
  EXPECT_EQ(dict.begin()->first, "k000000");
  EXPECT_EQ(dict.begin()->second, XPCObject(true));
  // Position 1000 holds key 0x3e8, so the order of the input survived both the bulk of the
  // insertions and the replacement at the end.
  EXPECT_EQ(std::next(dict.begin(), 1000)->first, "k0003e8");
  EXPECT_EQ(*dict.find("k03ffff"), XPCObject(XPCNull{}));
  // The conversion takes the decoded value over, and `dict` refers into it, so this has to stay
  // the last check.
  EXPECT_EQ(XPCObject::decode_plist(bytes), std::move(*decoded).to_plist());
}

// Inputs at the size cap of a message body: what each decodes to, or that it is refused before the memory is taken.
enum class Outcome { Decodes, OverBudget, Short };

// `object` is a function so that an input of megabytes is built when a test runs, not when the
// cases are registered. Each test calls it anew and wraps the result in payload().
struct BudgetCase {
  const char* name;
  std::function<Bytes()> object;
  Outcome outcome;
};

// The cases sit at the size cap, where the memory a decoded form needs can be many times its
// input.
class XpcDecodeBudget : public testing::TestWithParam<BudgetCase> {};

TEST_P(XpcDecodeBudget, DecodesWithinTheBudgetOrIsRefused) {
  const Bytes bytes = payload(GetParam().object());
  ASSERT_LE(bytes.size(), kMaxXpcBodySize);
  auto decoded = XPCObject::decode(bytes);
  if (GetParam().outcome != Outcome::Decodes) {
    // The refusals below read the error, which needs a failed result, so an unexpected success
    // stops here.
    ASSERT_FALSE(decoded);
  }
  switch (GetParam().outcome) {
    case Outcome::Decodes: EXPECT_TRUE(decoded) << decoded.error().debug(); break;
    case Outcome::OverBudget:
      // Compares the whole error, text included, so that some other unexpected response, such as
      // the one for nesting too deep, does not pass for a refusal over memory.
      EXPECT_EQ(decoded.error(),
                DeviceError::unexpected_response("XPC object decodes to more memory than its size allows"));
      break;
    // A short read surfaces as a socket error. This is what tells a count beyond the input apart
    // from a refusal over the budget.
    case Outcome::Short: EXPECT_EQ(decoded.error().kind(), DeviceErrorKind::Socket); break;
  }
}

// Both forms are counted alike, so reading into a property list decides the same.
TEST_P(XpcDecodeBudget, ReadingIntoAPropertyListDecidesTheSame) {
  const Bytes bytes = payload(GetParam().object());
  auto plist = XPCObject::decode_plist(bytes);
  auto decoded = XPCObject::decode(bytes);
  // Must hold before the errors are compared: if one form decoded and the other did not, one of
  // them would have no error to read.
  ASSERT_EQ(plist.has_value(), decoded.has_value());
  if (!plist) {
    EXPECT_EQ(plist.error(), decoded.error());
  }
}

INSTANTIATE_TEST_SUITE_P(
    AtTheCap, XpcDecodeBudget,
    testing::Values(
        // The densest array: four bytes of input for each 40-byte value.
        BudgetCase{"array_of_nulls",
                   [] {
                     // Twelve bytes go to the type code, length and count, and the rest is filled
                     // with four-byte nulls.
                     constexpr std::size_t n = (kCap - 12) / 4;
                     return container(0xE000, n, n, [](Bytes& out, std::size_t) { put_null(out); });
                   },
                   Outcome::Decodes},
        BudgetCase{"data",
                   [] {
                     // The type code and the length take eight bytes, so the data is kCap - 8 long
                     // and its length is written by hand, lowest byte first.
                     Bytes out = hex("00 80 00 00");
                     const std::uint32_t n = kCap - 8;
                     for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
                     // Keeps the eight header bytes and fills up to the cap, so the bytes present
                     // match the length just written.
                     out.resize(kCap, 0x5A);
                     return out;
                   },
                   Outcome::Decodes},
        // About 150 bytes of entry, index and key for every 12 bytes of input: refused as soon as it is counted.
        BudgetCase{"dictionary_of_short_keys",
                   [] {
                     // An entry is an eight-byte key and a four-byte null, which is where the
                     // divisor 12 comes from.
                     constexpr std::size_t n = (kCap - 12) / 12;
                     return container(0xF000, n, n, [](Bytes& out, std::size_t i) {
                       put_key(out, i);
                       put_null(out);
                     });
                   },
                   Outcome::OverBudget},
        // A count the bytes cannot hold reserves only what they can, then fails on the first missing item.
        BudgetCase{"array_count_beyond_the_bytes",
                   [] {
                     // The header claims 0xFFFFFFFF items but the input is filled with n real
                     // ones. These are sound nulls, so the failure can come only from the first
                     // item that is not there.
                     constexpr std::size_t n = (kCap - 12) / 4;
                     return container(0xE000, 0xFFFFFFFF, n, [](Bytes& out, std::size_t) { put_null(out); });
                   },
                   Outcome::Short}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XpcObject, DecodeWarnsOnWrongMagicAndVersion) {
  auto& log = testsupport::LogCapture::instance();
  // The capture is one shared instance, so lines logged by earlier tests have to go before the
  // counts below mean anything.
  log.clear();
  (void)XPCObject::decode(hex("00 00 00 00 05 00 00 00"));
  (void)XPCObject::decode(hex("42 37 13 42 06 00 00 00"));
  // The first input has a wrong magic with the right version, the second the right magic with
  // version 6, so each gives one warning. Neither has a root object: the header is judged before
  // anything behind it is read.
  EXPECT_EQ(log.matching("Invalid magic for XPCObject").size(), 1u);
  EXPECT_EQ(log.matching("Unexpected version for XPCObject").size(), 1u);
  EXPECT_EQ(log.matching("Invalid magic for XPCObject").at(0).target, "quorlet::xpc::format");
}

TEST(XpcObject, ToPlistByVariant) {
  EXPECT_EQ(XPCObject(kUuid).to_plist(), platform::plist::Value("12345678-9abc-def0-0123-456789abcdef"));
  EXPECT_EQ(XPCObject(XPCNull{}).to_plist(), platform::plist::Value(""));
  EXPECT_EQ(XPCObject(std::uint64_t{5}).to_plist(), platform::plist::Value(std::uint64_t{5}));
  // An XPC date counts nanoseconds from 1970, a property-list date seconds from 2001. 978307200
  // seconds lie between the two, so the extra 500,000,000 nanoseconds are left over as 0.5.
  EXPECT_EQ(XPCObject(XPCDate{978307200ull * 1'000'000'000 + 500'000'000}).to_plist(),
            platform::plist::Value(platform::plist::Date{0.5}));
  // The id becomes a signed integer with its bits kept, so the largest unsigned value turns into
  // -1.
  auto transfer = XPCObject(XPCFileTransfer(std::numeric_limits<std::uint64_t>::max(), "x")).to_plist();
  EXPECT_EQ(transfer, platform::plist::Value(platform::plist::Dictionary{{"msg_id", std::int64_t{-1}}, {"data", "x"}}));
}

// Converting a value that is given up takes its parts over; the result is the same as a copy's, at every depth.
TEST(XpcObject, ToPlistOfAValueGivenUpEqualsACopysConversion) {
  XPCDictionary keys;
  for (int i = 0; i < 40; ++i) keys.insert("a key long enough to live on the heap " + std::to_string(i), i % 2 == 0);
  // Nests containers inside a dictionary, an array and a file transfer, so that the moving
  // conversion has to go down through each kind of container and not just handle the root.
  const XPCObject original(XPCDictionary{
      {"keys", keys},
      {"list",
       XPCArray{XPCObject("a text longer than the small-string buffer"), XPCData(100, 7), XPCNull{}, XPCObject(2.5),
                XPCObject(std::int64_t{-3}), XPCObject(std::uint64_t{9}), XPCObject(kUuid), XPCObject(XPCDate{5})}},
      {"transfer", XPCFileTransfer(1, XPCDictionary{{"inner", XPCArray{XPCObject("x")}}})},
  });
  // The copy is what gets consumed. `original` stays whole, since both comparisons still convert
  // it and the second also encodes it.
  XPCObject given_up = original;
  EXPECT_EQ(std::move(given_up).to_plist(), original.to_plist());
  EXPECT_EQ(XPCObject::decode_plist(original.encode()), original.to_plist());
}

TEST(XpcObject, PlistRoundTripKeepsOrder) {
  // The keys are not in alphabetical order, so a mapping that sorted them would change the
  // sequence. The values are of types that survive both directions; an unsigned integer would not
  // do here, because from_plist makes it signed.
  platform::plist::Value value(platform::plist::Dictionary{{"z", "text"},
                                                           {"a", true},
                                                           {"m", platform::plist::Data{1, 2}},
                                                           {"r", 2.5},
                                                           {"i", std::int64_t{-7}},
                                                           {"list", platform::plist::Array{std::int64_t{1}, "two"}}});
  auto xpc = XPCObject::from_plist(value);
  ASSERT_TRUE(xpc);
  EXPECT_EQ(xpc->to_plist(), value);
}

TEST(XpcObject, FromPlistRefusesWhatHasNoMapping) {
  EXPECT_FALSE(XPCObject::from_plist(platform::plist::Value(platform::plist::Date{1})));
  EXPECT_FALSE(XPCObject::from_plist(platform::plist::Value(platform::plist::Uid{1})));
  // from_plist stores integers as signed 64-bit, so the largest unsigned value does not fit and is
  // refused, while 3 below fits and becomes an Int64.
  EXPECT_FALSE(XPCObject::from_plist(platform::plist::Value(std::numeric_limits<std::uint64_t>::max())));
  EXPECT_EQ(XPCObject::from_plist(platform::plist::Value(std::uint64_t{3})), XPCObject(std::int64_t{3}));
}

TEST(XpcObject, DebugText) {
  EXPECT_EQ(XPCObject(XPCNull{}).debug(), "Null");
  EXPECT_EQ(XPCObject(XPCDictionary{{"k", "v"}}).debug(), R"(Dictionary({"k": String("v")}))");
  EXPECT_EQ(XPCObject(XPCFileTransfer(1, true)).debug(), "FileTransfer { msg_id: 1, data: Bool(true) }");
}

// Messages.

TEST(XpcMessage, FlagsOnlyMessageFixture) {
  // The header is 24 bytes: magic (4), flags (4), body length (8) and message id (8), with the
  // numbers little-endian. Without a body the length is zero and no payload header follows.
  EXPECT_EQ(XPCMessage::encode({0x201, std::nullopt, std::nullopt}, 1),
            hex("92 0B B0 29 01 02 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"));
}

TEST(XpcMessage, EmptyDictionaryMessageIs44Bytes) {
  auto bytes = XPCMessage::encode({0x1, std::nullopt, XPCObject(XPCDictionary{})}, 1);
  // The length 0x14 is the 20 bytes of an empty dictionary's payload, which with the 24 of the
  // header makes 44.
  Bytes expected = hex("92 0B B0 29 01 00 00 00 14 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00");
  auto body = XPCObject(XPCDictionary{}).encode();
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(bytes, expected);
  auto decoded = XPCMessage::decode(bytes);
  ASSERT_TRUE(decoded);
  // The id is 1 although the message was built without one, because the encoder writes its second
  // argument.
  EXPECT_EQ(*decoded, (XPCMessage{0x1, 1, XPCObject(XPCDictionary{})}));
}

// A body cut inside an object fails as a short read; the warning says that it was the message's body.
TEST(XpcMessage, BodyThatDoesNotDecodeIsNamedInTheLog) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  // Fourteen bytes: the payload header (8), the type code of an int64 (4) and two of its eight
  // bytes. The message header below announces the same 0x0E, so the message itself counts as whole
  // and the failure comes from inside the body.
  const Bytes body = hex("42 37 13 42 05 00 00 00 00 30 00 00 01 00");
  Bytes bytes = hex("92 0B B0 29 01 01 00 00 0E 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00");
  bytes.insert(bytes.end(), body.begin(), body.end());
  auto decoded = XPCMessage::decode(bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().io_error(), make_error_code(StreamErrc::short_buffer));
  const auto warned = log.matching(
      "Body of the XPCMessage with flags [AlwaysSet | DataFlag] and 14 bytes of body "
      "does not decode: device socket io failed: failed to fill whole buffer");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::log::Level::Warn);
}

// With the debug line of decoded messages on (as here), the message is shown in its XPC form and then converted.
TEST(XpcMessage, PropertyListMessageIsShownInItsXpcForm) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  // A UUID and a null are values that a property list holds in another form. Seeing Uuid(...) and
  // Null in the log line therefore shows that it was written before the conversion.
  const XPCObject body(XPCDictionary{{"id", kUuid}, {"none", XPCNull{}}});
  auto decoded = XPCPlistMessage::decode(XPCMessage::encode({0x101, std::nullopt, body}, 4));
  ASSERT_TRUE(decoded) << decoded.error().debug();
  EXPECT_EQ(*decoded, (XPCPlistMessage{0x101, 4, body.to_plist()}));
  EXPECT_EQ(log.matching("Decoded XPCMessage { flags: [AlwaysSet | DataFlag], message_id: Some(4), message: "
                         "Some(Dictionary({\"id\": Uuid(12345678-9abc-def0-0123-456789abcdef), \"none\": Null})) }")
                .size(),
            1u);
}

// A device's message may hold 16 MiB of data or text: the "Decoded" line lists the first bytes of each data value
// and their count, and the whole form keeps to the bound of a log message.
TEST(XpcMessage, DecodedLineOfAMessageOfMegabytesKeepsToTheBound) {
  auto& log = testsupport::LogCapture::instance();
  constexpr std::size_t kMax = platform::log::kMaxMessageBytes;
  // The note comes after the text that was kept, so a cut form may be longer than kMax by the
  // length of the note, which the size checks below allow for.
  const std::string kNote = "... (cut at " + std::to_string(kMax) + " bytes)";
  XPCArray many;
  // Each item takes at least 27 characters as text, so the 20,000 of them come to more than half a
  // million: a form grown long by many small values, not by one large one.
  for (int i = 0; i < 20000; ++i) many.push_back(XPCObject(XPCDictionary{{"n", std::int64_t{i}}}));
  struct Case {
    XPCObject body;
    std::string shown;  // the start of the message's form after "Some("
    bool cut;
  };
  // The 4 MiB of data shows 64 bytes and its count, so the line is short and is not cut. Three
  // bytes are listed whole, without a count. The long string and the long array have no such
  // shortening, so the bound of the whole message cuts them.
  const Case cases[] = {
      {XPCObject(XPCDictionary{{"blob", XPCData(4 << 20, 7)}}),
       "Dictionary({\"blob\": Data([" + fmt::format("{}", fmt::join(XPCData(64, 7), ", ")) +
           ", ...] (4194304 bytes))})",
       false},
      {XPCObject(XPCData{1, 2, 3}), "Data([1, 2, 3])", false},
      {XPCObject(std::string(4 << 20, 'q')), "String(\"" + std::string(1000, 'q'), true},
      {XPCObject(many), "Array([Dictionary({\"n\": Int64(0)}), Dictionary({\"n\": Int64(1)}), ", true},
  };
  for (const auto& [body, shown, cut] : cases) {
    // Without this the lines of the cases before would be matched too, and the count of one would
    // fail.
    log.clear();
    ASSERT_TRUE(XPCMessage::decode(XPCMessage::encode({0x101, std::nullopt, body}, 4)));
    const auto decoded = log.matching("Decoded XPCMessage");
    ASSERT_EQ(decoded.size(), 1u);
    const std::string& line = decoded[0].message;
    const std::string start = "Decoded XPCMessage { flags: [AlwaysSet | DataFlag], message_id: Some(4), message: Some(";
    EXPECT_TRUE(line.starts_with(start + shown)) << line.substr(0, 200);
    EXPECT_EQ(line.ends_with(kNote), cut) << line.substr(0, 200);
    // The "Decoded " prefix is added outside the bounded form, so its length is allowed on top of
    // the bound and the note.
    EXPECT_LE(line.size(), std::string_view("Decoded ").size() + kMax + kNote.size());
    EXPECT_LE(body.debug().size(), kMax + kNote.size());
  }
}

TEST(XpcMessage, EncoderWritesTheArgumentId) {
  // The struct says 7 and the argument says 1; the argument is what reaches the header.
  auto bytes = XPCMessage::encode({0x1, 7, std::nullopt}, 1);
  EXPECT_EQ(XPCMessage::decode(bytes)->message_id, std::optional<std::uint64_t>(1));
}

TEST(XpcMessage, IncompleteUntilTheBodyIsThere) {
  // A message of 44 bytes, cut at two places: one byte before the header ends, and just after it,
  // where the 20 bytes of body are missing. The errors differ, but is_incomplete_message accepts
  // both, so a reader can tell a message still arriving from a broken one.
  auto whole = XPCMessage::encode({0x1, std::nullopt, XPCObject(XPCDictionary{})}, 1);
  auto header23 = XPCMessage::decode(std::span(whole).first(23));
  ASSERT_FALSE(header23);
  EXPECT_EQ(header23.error().message(), "not enough bytes, expected 24, got 23");
  EXPECT_TRUE(is_incomplete_message(header23.error()));
  auto header24 = XPCMessage::decode(std::span(whole).first(24));
  ASSERT_FALSE(header24);
  EXPECT_EQ(header24.error(), DeviceError::cd_tunnel(CdTunnelErrorKind::SizeMismatch));
  EXPECT_TRUE(is_incomplete_message(header24.error()));
  EXPECT_TRUE(XPCMessage::decode(whole));
}

TEST(XpcMessage, HugeBodyLengthIsSizeMismatch) {
  // The body length is 0xFFFFFFFFFFFFFFF0. Adding the 24 bytes of the header in 64 bits would wrap
  // round to 8, less than the 24 bytes given, so a check on that sum would take the message for
  // complete.
  auto bytes = hex("92 0B B0 29 01 00 00 00 F0 FF FF FF FF FF FF FF 01 00 00 00 00 00 00 00");
  EXPECT_EQ(XPCMessage::decode(bytes).error(), DeviceError::cd_tunnel(CdTunnelErrorKind::SizeMismatch));
}

TEST(XpcMessage, ZeroBodyLengthIgnoresWhatFollows) {
  // The length is zero and two stray bytes follow. They are not taken for a body, and the message
  // comes back without one.
  auto bytes = hex("92 0B B0 29 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 DE AD");
  EXPECT_EQ(XPCMessage::decode(bytes)->message, std::nullopt);
}

TEST(XpcMessage, TwoMessagesBackToBackDecodeTheFirst) {
  auto bytes = XPCMessage::encode({0x101, std::nullopt, XPCObject("one")}, 1);
  auto second = XPCMessage::encode({0x101, std::nullopt, XPCObject("two")}, 1);
  const auto first_size = bytes.size();
  bytes.insert(bytes.end(), second.begin(), second.end());
  EXPECT_EQ(XPCMessage::decode(bytes)->message, XPCObject("one"));
  // The body length read from the header plus the header's 24 bytes is where the next message
  // starts, so a caller can step over the first one in a buffer holding several.
  EXPECT_EQ(XPCMessage::peek_body_len(bytes) + 24, first_size);
}

TEST(XpcMessage, WrongMagicsFailApart) {
  auto bytes = XPCMessage::encode({0x1, std::nullopt, XPCObject(XPCDictionary{})}, 1);
  auto bad_message = bytes;
  // Byte 0 belongs to the magic of the message, while byte 24, changed below, is the first of the
  // payload's own magic. Flipping one bit in each shows which check answers.
  bad_message[0] ^= 1;
  EXPECT_EQ(XPCMessage::decode(bad_message).error(), DeviceError::xpc(XPCError::malformed_xpc()));
  auto bad_payload = bytes;
  bad_payload[24] ^= 1;
  EXPECT_EQ(XPCMessage::decode(bad_payload).error(), DeviceError::xpc(XPCError::invalid_xpc_magic()));
  // More input cannot mend a wrong magic, so it must not count as incomplete; a reader would
  // otherwise go on waiting.
  EXPECT_FALSE(is_incomplete_message(XPCMessage::decode(bad_payload).error()));
}

TEST(XpcFlag, OrAssignAlwaysGivesCustom) {
  auto flag = XPCFlag::custom(0x101);
  flag |= XPCFlag::wanting_reply();
  // The bits are joined, 0x101 | 0x10000 = 0x10101. Below, joining a flag with itself leaves the
  // bits at 0x1.
  EXPECT_EQ(flag, XPCFlag::custom(0x10101));
  auto same = XPCFlag::always_set();
  same |= XPCFlag::always_set();
  EXPECT_EQ(same, XPCFlag::custom(0x1));
  EXPECT_EQ(XPCFlag::init_handshake().bits() | XPCFlag::always_set().bits(), 0x400001u);
  EXPECT_EQ(XPCFlag::reply().bits(), 0x20000u);
  EXPECT_EQ(XPCFlag::data_flag().bits(), 0x100u);
}

TEST(XpcMessage, TextForm) {
  // Bits without a name are gathered into one Custom after the named ones: 0x201 is 0x1, which has
  // a name, and 0x200, which has none. 0x300000 has two unnamed bits and still gives a single
  // entry.
  EXPECT_EQ(flags_text(0x201), "[AlwaysSet | Custom(0x200)]");
  EXPECT_EQ(flags_text(0), "[]");
  EXPECT_EQ(flags_text(0x300000), "[Custom(0x300000)]");
  // The sum of the five named flags, 0x1, 0x100, 0x10000, 0x20000 and 0x400000, listed from the
  // lowest bit up with nothing left for Custom.
  EXPECT_EQ(flags_text(0x430101), "[AlwaysSet | DataFlag | WantingReply | Reply | InitHandshake]");
  auto decoded = XPCMessage::decode(XPCMessage::encode({0x10101, std::nullopt, std::nullopt}, 1));
  EXPECT_EQ(decoded->text(),
            "XPCMessage { flags: [AlwaysSet | DataFlag | WantingReply], message_id: Some(1), message: None }");
}

}  // namespace
