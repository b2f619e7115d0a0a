/*
 * Pins the byte format that the OPACK encoder writes and the decoder accepts, with literal bytes
 * on one side and plist values on the other. Small values go through a table in both directions,
 * and containers around the counted limit are built by a helper and sent through a round trip.
 * Malformed payloads are checked against the exact error text, so rewording a decoder message
 * means changing the table here too. The decoder reports bad input through its result, while the
 * encoder throws for a value it can't express.
 */
#include "quorlet/remote_pairing/opack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace quorlet::remote_pairing;
using Bytes = std::vector<std::uint8_t>;
using platform::plist::Value;

// Keys run k0, k1 and so on, with the index as value, so a lost, swapped or repeated entry changes
// the result.
Value dictionary_of(std::size_t n) {
  platform::plist::Dictionary d;
  for (std::size_t i = 0; i < n; ++i) d.insert("k" + std::to_string(i), Value(static_cast<std::int64_t>(i)));
  return Value(std::move(d));
}

TEST(Opack, EncodesEachKindInItsShortestForm) {
  // Rows sit at the edges where the form changes. Integers from 0 fit in the tag as 0x08 + n, so
  // 39 gives 0x2F and 40 needs 0x30 and a byte. 256 goes straight to four little-endian bytes.
  // Floats are big-endian, and 0.1 takes eight bytes because four would lose precision. The
  // dictionary row has "b" before "a" to show that keys aren't sorted.
  const struct {
    const char* name;
    Value value;
    Bytes bytes;
  } cases[] = {
      {"empty dictionary", Value(platform::plist::Dictionary{}), {0xE0}},
      {"empty array", Value(platform::plist::Array{}), {0xD0}},
      {"empty string", Value(""), {0x40}},
      {"empty data", Value(platform::plist::Data{}), {0x70}},
      {"true", Value(true), {0x01}},
      {"false", Value(false), {0x02}},
      {"39", Value(39), {0x2F}},
      {"40", Value(40), {0x30, 0x28}},
      {"255", Value(255), {0x30, 0xFF}},
      {"256", Value(256), {0x32, 0x00, 0x01, 0x00, 0x00}},
      {"2^32", Value(std::int64_t{4294967296}), {0x33, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"-5", Value(-5), {0x08}},
      {"1.5", Value(1.5), {0x35, 0x3F, 0xC0, 0x00, 0x00}},
      {"0.1", Value(0.1), {0x36, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {"infinity", Value(std::numeric_limits<double>::infinity()), {0x35, 0x7F, 0x80, 0x00, 0x00}},
      {"string of 32", Value(std::string(32, 'a')),
       [] {
         Bytes b{0x60};
         b.insert(b.end(), 32, 'a');
         return b;
       }()},
      {"string of 33", Value(std::string(33, 'a')),
       [] {
         Bytes b{0x61, 0x21};
         b.insert(b.end(), 33, 'a');
         return b;
       }()},
      {"data of 2", Value(platform::plist::Data{1, 2}), {0x72, 1, 2}},
      {"dictionary",
       Value(platform::plist::Dictionary{{"b", 1}, {"a", true}}),
       {0xE2, 0x41, 'b', 0x09, 0x41, 'a', 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opack_encode(c.value), c.bytes);
    auto back = opack_decode(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    if (c.value.as_i64() && *c.value.as_i64() < 0) continue;  // negative integers are written as 0
    EXPECT_EQ(*back, c.value);
  }
  // NaN differs from itself, so the table's equality check can't cover it. It takes the eight-byte
  // form, although infinity fits in four.
  EXPECT_TRUE(std::isnan(*opack_decode(opack_encode(Value(std::nan("")))).value().as_real()));
  EXPECT_EQ(opack_encode(Value(std::nan(""))).front(), 0x36);
  EXPECT_THROW(opack_encode(Value(platform::plist::Date{})), std::invalid_argument);
}

TEST(Opack, LargeContainersAreOpenEndedAndKeepTheirOrder) {
  for (std::size_t n : {14u, 15u, 40u}) {
    SCOPED_TRACE(n);
    const Bytes dict = opack_encode(dictionary_of(n));
    EXPECT_EQ(dict.front(), n < 15 ? 0xE0 + n : 0xEF);
    // The terminator belongs to the open form only. With 14 entries the last byte is the value 13,
    // written 0x15, so it can't be mistaken for 0x03.
    EXPECT_EQ(dict.back() == 0x03, n >= 15);
    EXPECT_EQ(opack_decode(dict).value(), dictionary_of(n));
    platform::plist::Array array(n, Value(7));
    const Bytes bytes = opack_encode(Value(array));
    EXPECT_EQ(bytes.front(), n < 15 ? 0xD0 + n : 0xDF);
    EXPECT_EQ(opack_decode(bytes).value(), Value(array));
  }
}

TEST(Opack, DecodingRefusesBrokenInputWithItsText) {
  // The length of 2^64 - 1 would wrap a bounds check that adds it to the read position. The last
  // row nests one level too deep, and must fail on depth before it runs out of bytes.
  const struct {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {{}, "unexpected EOF while reading OPACK tag"},
      {{0x01, 0x01}, "unexpected trailing bytes after OPACK payload: 1"},
      {{0x31, 0x01, 0x00}, "unsupported OPACK tag: 0x31"},
      {{0x04}, "unsupported OPACK tag: 0x04"},
      {{0x61, 0x05, 'a', 'b', 'c'}, "unexpected EOF while reading 5 bytes"},
      {{0x62, 0x05}, "unexpected EOF while reading 2 bytes"},
      {{0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "unexpected EOF while reading 18446744073709551615 bytes"},
      {{0x30}, "unexpected EOF while reading OPACK tag"},
      {{0x32, 0x00}, "unexpected EOF while reading 4 bytes"},
      {{0x36, 0x00}, "unexpected EOF while reading 8 bytes"},
      {{0xE1, 0x08, 0x08}, "dictionary key is not a string"},
      {{0xDF, 0x08}, "unexpected EOF while reading OPACK tag"},
      {{0xD1, 0x03}, "unexpected OPACK terminator"},
      {{0x41, 0xFF}, "invalid UTF-8 string in OPACK payload: invalid utf-8 sequence"},
      {Bytes(kOpackMaxDepth + 1, 0xD1), "OPACK containers nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto result = opack_decode(c.bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(Opack, DecodingEdgeCases) {
  EXPECT_EQ(opack_decode(Bytes{0xDF, 0x08, 0x09, 0x03}).value(), Value(platform::plist::Array{Value(0), Value(1)}));
  // A repeated key isn't an error: "a" is first 0, then 1, and the later value wins.
  EXPECT_EQ(opack_decode(Bytes{0xE2, 0x41, 'a', 0x08, 0x41, 'a', 0x09}).value(),
            Value(platform::plist::Dictionary{{"a", 1}}));
  EXPECT_EQ(opack_decode(Bytes{0x35, 0x3F, 0xC0, 0x00, 0x00}).value(), Value(1.5));
  // Exactly the maximum depth is still accepted, the counterpart of the refusal at one level more.
  Bytes nested(kOpackMaxDepth, 0xD1);
  nested.push_back(0x08);
  EXPECT_TRUE(opack_decode(nested).has_value());
}

}  // namespace
