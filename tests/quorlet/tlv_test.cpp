/*
 * Pins down how TLV8 pairing records are encoded, decoded, printed and interpreted. Long values
 * are split into items of at most 255 bytes, serialized as type, length and value, decoded back
 * into entries, then joined again by type. The later tests feed such entries to the pair-setup
 * checks and to the pair-record parser, which reads an OPACK dictionary out of the joined Info
 * items. Malformed bytes and refused responses come back as an error in the result, while an
 * oversized item throws. Tests share no state, only the small builder functions.
 */
#include "quorlet/remote_pairing/tlv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "platform/log/bounded_text.h"
#include "quorlet/remote_pairing/opack.h"

namespace {

using namespace quorlet::remote_pairing;
using Bytes = std::vector<std::uint8_t>;

// Counts up from first and wraps after 255, so in iota(384) the byte at index 256 is 0 again.
Bytes iota(std::size_t n, std::uint8_t first = 0) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// A lone byte where a header should start ends the record quietly, but a complete header whose
// value is cut short is malformed. The length is checked before the type: 1E 05 00 reports
// malformed_tlv, although type 30 would be unknown too. One bad item discards the good ones before
// it.
TEST(Tlv8, DecodesRecordsAndRefusesBrokenOnes) {
  const struct {
    const char* name;
    Bytes bytes;
    std::expected<TLV8Entries, RemotePairingError> want;
  } cases[] = {
      {"empty", {}, TLV8Entries{}},
      {"one byte", {0x06}, TLV8Entries{}},
      {"trailing byte ignored", {0x06, 0x01, 0x01, 0x07}, TLV8Entries{{TLV8Type::State, {1}}}},
      {"value missing", {0x06, 0x01}, std::unexpected(RemotePairingError::malformed_tlv())},
      {"type 30", {0x1E, 0x00}, std::unexpected(RemotePairingError::unknown_tlv(30))},
      {"type 254", {0xFE, 0x00}, std::unexpected(RemotePairingError::unknown_tlv(254))},
      {"unknown type running past the end", {0x1E, 0x05, 0x00}, std::unexpected(RemotePairingError::malformed_tlv())},
      {"separator", {0xFF, 0x00}, TLV8Entries{{TLV8Type::Separator, {}}}},
      {"app info", {0x1D, 0x00}, TLV8Entries{{TLV8Type::AppInfo, {}}}},
      {"error after a good item", {0x06, 0x01, 0x02, 0x1F, 0x00}, std::unexpected(RemotePairingError::unknown_tlv(31))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deserialize_tlv8(c.bytes), c.want);
  }
}

// An empty value splits into no items at all, so a zero-length item has to be added to the entries
// directly.
TEST(Tlv8, LongValuesAreSplitInto255BytePiecesAndJoinedByType) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> pieces;
  } cases[] = {{0, {}}, {1, {1}}, {255, {255}}, {256, {255, 1}}, {384, {255, 129}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto entries = split_tlv8_value(TLV8Type::PublicKey, iota(c.size));
    std::vector<std::size_t> sizes;
    for (const auto& e : entries) {
      EXPECT_EQ(e.tlv_type, TLV8Type::PublicKey);
      sizes.push_back(e.data.size());
    }
    EXPECT_EQ(sizes, c.pieces);
  }

  // A State item sits between the two key pieces, so joining must go by type and not by adjacency.
  // Decoding leaves the pieces as separate entries, hence 3, and collecting a type that is absent
  // gives empty bytes.
  const Bytes key = iota(384);
  TLV8Entries entries;
  entries.push_back({TLV8Type::PublicKey, std::span(key).first(255)});
  entries.push_back({TLV8Type::State, Bytes{3}});
  entries.push_back({TLV8Type::PublicKey, std::span(key).subspan(255)});
  auto decoded = deserialize_tlv8(serialize_tlv8(entries));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 3u);
  EXPECT_EQ(collect_tlv8_values(*decoded, TLV8Type::PublicKey), iota(384));
  EXPECT_EQ(collect_tlv8_values(*decoded, TLV8Type::Proof), Bytes{});
}

TEST(Tlv8, RecordsOfManyItemsDecodeWholeOrNotAtAll) {
  Bytes value(700 * 1024);
  // The i / 255 term shifts the pattern with each piece: the pieces start with 0, 250, 244 and so
  // on, so swapped or repeated neighbours would show up in the comparison.
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7 + i / 255);
  const Bytes bytes = serialize_tlv8(split_tlv8_value(TLV8Type::EncryptedData, value));
  const auto decoded = deserialize_tlv8(bytes);
  ASSERT_TRUE(decoded.has_value());
  // Division rounded up: 716800 bytes fill 2810 items of 255 and leave 250 bytes for a last one,
  // 2811 in all.
  EXPECT_EQ(decoded->size(), (value.size() + 254) / 255);
  EXPECT_EQ(collect_tlv8_values(*decoded, TLV8Type::EncryptedData), value);
  EXPECT_EQ(serialize_tlv8(*decoded), bytes);
  // Handed over, the record keeps the very bytes it was given.
  Bytes handed = bytes;
  // Must be read before the move, after which handed no longer owns the buffer.
  const std::uint8_t* const given = handed.data();
  const auto kept = deserialize_tlv8(std::move(handed));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, *decoded);
  // The first value starts after its type byte and its length byte.
  EXPECT_EQ((*kept->begin()).data.data(), given + 2);

  const struct {
    const char* name;
    Bytes tail;
    RemotePairingError error;
  } broken[] = {
      {"last value running past the end", {0x06, 0x02, 0x01}, RemotePairingError::malformed_tlv()},
      {"last type unknown", {0x1E, 0x00}, RemotePairingError::unknown_tlv(30)},
  };
  // Each tail follows 2811 good items, so the fault is reached only at the very end and must still
  // fail the whole decode.
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    Bytes spoilt = bytes;
    spoilt.insert(spoilt.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(deserialize_tlv8(spoilt), std::unexpected(c.error));
  }
}

TEST(Tlv8, EncodingIsTypeLengthValueAndRoundTrips) {
  const TLV8Entries entries = {{TLV8Type::State, {1}},
                               {TLV8Type::PublicKey, iota(32)},
                               {TLV8Type::Info, {}},
                               {TLV8Type::Separator, iota(255, 1)}};
  const Bytes bytes = serialize_tlv8(entries);
  // State is type 6 with length 1 and value 1; then PublicKey, type 3, announces 0x20, or 32,
  // bytes.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{0x06, 0x01, 0x01, 0x03, 0x20}));
  EXPECT_EQ(deserialize_tlv8(bytes), entries);
  // A length byte can't express 256. The statement also builds the entries, so a throw from either
  // step satisfies it.
  EXPECT_THROW(serialize_tlv8(TLV8Entries{{TLV8Type::Salt, iota(256)}}), std::invalid_argument);
}

TEST(Tlv8, EntriesAppendedFromTheSameRecordKeepTheirBytes) {
  TLV8Entries entries = {{TLV8Type::Salt, iota(16)}};
  // Each append may move the buffer the appended entry views.
  for (int i = 0; i < 10; ++i) entries.push_back(*entries.begin());
  EXPECT_EQ(entries.size(), 11u);
  EXPECT_EQ(collect_tlv8_values(entries, TLV8Type::Salt).size(), 11u * 16);
  for (const TLV8Entry entry : entries) EXPECT_TRUE(std::ranges::equal(entry.data, iota(16)));

  // A refused append must leave the record as it was, which the unchanged count and encoded size
  // confirm. Each of the 11 items takes 16 value bytes plus a 2-byte header.
  EXPECT_THROW(entries.push_back({TLV8Type::Salt, iota(256)}), std::invalid_argument);
  EXPECT_EQ(entries.size(), 11u);
  EXPECT_EQ(serialize_tlv8(entries).size(), 11u * 18);
}

TEST(Tlv8, DebugFormsNameTheTypeAndListTheBytes) {
  const TLV8Entries entries = {{TLV8Type::State, {1}}, {TLV8Type::ErrorResponse, {2, 3}}};
  EXPECT_EQ(debug(*entries.begin()), "TLV8Entry { tlv_type: State, data: [1] }");
  EXPECT_EQ(debug(entries),
            "[TLV8Entry { tlv_type: State, data: [1] }, TLV8Entry { tlv_type: ErrorResponse, data: [2, 3] }]");
  // An empty value stays on one line as [] even in the indented form.
  EXPECT_EQ(pretty_debug(TLV8Entries{{TLV8Type::State, {1}}, {TLV8Type::Info, {}}}),
            "[\n    TLV8Entry {\n        tlv_type: State,\n        data: [\n            1,\n        ],\n    },\n"
            "    TLV8Entry {\n        tlv_type: Info,\n        data: [],\n    },\n]");
}

// A record from a device may hold megabytes (over RemoteXPC up to the message's cap): its debug forms keep to the
// bound of a log message, and one of normal size, a public key's 384 bytes in two items, comes out whole.
TEST(Tlv8, DebugFormsOfALargeRecordKeepToTheMessageBound) {
  constexpr std::size_t kMax = platform::log::kMaxMessageBytes;
  const std::string kNote = "... (cut at " + std::to_string(kMax) + " bytes)";
  TLV8Entries large;
  // Large enough for the tersest form too: summary spends 23 characters on each item, about
  // 460,000 in total.
  for (int i = 0; i < 20000; ++i) large.push_back({TLV8Type::PublicKey, iota(255)});
  TLV8Entries key;
  key.push_back({TLV8Type::PublicKey, iota(255)});
  key.push_back({TLV8Type::PublicKey, iota(129)});
  using Form = std::string (*)(const TLV8Entries&);
  // The casts pick the overload taking a whole record, since debug also accepts a single entry.
  for (const Form form : {Form(&debug), Form(&pretty_debug), Form(&summary)}) {
    const std::string text = form(large);
    EXPECT_TRUE(text.ends_with(kNote)) << text.substr(0, 80);
    // The note is added after the cut, so the text may exceed kMax by the length of the note.
    EXPECT_LE(text.size(), kMax + kNote.size());
    EXPECT_FALSE(form(key).ends_with(kNote));
  }
  EXPECT_TRUE(summary(large).starts_with("[PublicKey (255 bytes), PublicKey (255 bytes), "));
  EXPECT_TRUE(pretty_debug(large).starts_with("[\n    TLV8Entry {\n        tlv_type: PublicKey,\n        data: [\n"));
}

// An empty State value is reported like a missing one, as None. With states 1 and 3 and 3
// expected, the check fails on the first, so a later match can't rescue it.
TEST(Tlv8, PairSetupChecks) {
  const struct {
    const char* name;
    TLV8Entries entries;
    std::uint8_t expected;
    std::string error;  // empty: passes
  } states[] = {
      {"no state", {}, 2, "unexpected pair-setup state: expected 2, got None"},
      {"empty state", {{TLV8Type::State, {}}}, 2, "unexpected pair-setup state: expected 2, got None"},
      {"only the first byte counts", {{TLV8Type::State, {2, 9}}}, 2, ""},
      {"only the first state counts",
       {{TLV8Type::State, {1}}, {TLV8Type::State, {3}}},
       3,
       "unexpected pair-setup state: expected 3, got Some(1)"},
  };
  for (const auto& c : states) {
    SCOPED_TRACE(c.name);
    const auto result = check_pair_setup_state(c.entries, c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), quorlet::DeviceError::unexpected_response(c.error));
    }
  }
  // Only an ErrorResponse item matters here; the State value is not judged. Its bytes are printed
  // as a list in the message.
  EXPECT_TRUE(check_pairing_error(TLV8Entries{{TLV8Type::State, {4}}}).has_value());
  EXPECT_EQ(check_pairing_error(TLV8Entries{{TLV8Type::State, {4}}, {TLV8Type::ErrorResponse, {2}}}).error(),
            quorlet::DeviceError::unexpected_response("device returned pairing error: [2]"));
}

// A complete, valid answer that the failure cases copy and alter. The btAddr entry has no
// counterpart in the parsed result and must not disturb it.
platform::plist::Dictionary device_info() {
  return platform::plist::Dictionary{{"altIRK", platform::plist::Data(16, 0xAB)},
                                     {"btAddr", "11:22:33:44:55:66"},
                                     {"accountID", "acct"},
                                     {"model", "iPhone14,2"},
                                     {"name", "Phone"},
                                     {"remotepairing_udid", "00008101-000A"}};
}

// Goes through the splitter because an encoded dictionary may exceed the 255 bytes one item can
// hold.
TLV8Entries with_info(const platform::plist::Value& info) {
  return split_tlv8_value(TLV8Type::Info, opack_encode(info));
}

TEST(Tlv8, PairRecordResponseReadsThePeersIdentity) {
  auto ok = parse_pair_record_response(with_info(device_info()));
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_EQ(*ok, (PeerDeviceInfo{platform::plist::Data(16, 0xAB), "acct", "iPhone14,2", "Phone", "00008101-000A"}));

  auto no_irk = device_info();
  no_irk.erase("altIRK");
  auto short_irk = device_info();
  // insert replaces the value already stored under the key, so the dictionary now holds 15 bytes
  // instead of 16.
  short_irk.insert("altIRK", platform::plist::Data(15, 1));
  auto text_irk = device_info();
  // The text is exactly 16 characters long, so it's the type that gets it refused, not the length.
  text_irk.insert("altIRK", "sixteen bytes!!!");
  auto data_name = device_info();
  data_name.insert("name", platform::plist::Data{1});
  auto two_missing = device_info();
  // With both fields gone the error names accountID, which shows that it is looked up before
  // model.
  two_missing.erase("model");
  two_missing.erase("accountID");
  // The info here is valid, so the expected failure proves that an error item wins over a usable
  // payload.
  TLV8Entries with_error = with_info(device_info());
  with_error.push_back({TLV8Type::ErrorResponse, Bytes{2}});

  const struct {
    const char* name;
    TLV8Entries entries;
    std::string error;
  } cases[] = {
      {"error item", with_error, "TLV error response in pair record save"},
      {"no info", {{TLV8Type::Identifier, {'x'}}}, "missing info payload in pair record response"},
      {"not OPACK",
       {{TLV8Type::Info, {0x04}}},
       "failed to parse OPACK info payload from pair record response: unsupported OPACK tag: 0x04"},
      {"not a dictionary", with_info(platform::plist::Value(platform::plist::Array{})),
       "info OPACK payload is not a dictionary"},
      {"no altIRK", with_info(no_irk), "missing data field `altIRK` in peer device info"},
      {"altIRK of 15 bytes", with_info(short_irk),
       "invalid altIRK length in peer device info: expected 16 bytes, got 15"},
      {"altIRK as text", with_info(text_irk), "missing data field `altIRK` in peer device info"},
      {"name as data", with_info(data_name), "missing string field `name` in peer device info"},
      {"accountID and model missing", with_info(two_missing), "missing string field `accountID` in peer device info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_pair_record_response(c.entries);
    // Stops the test before error() is called on a result that holds a value, which std::expected
    // does not allow.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), quorlet::DeviceError::unexpected_response(c.error));
  }
}

}  // namespace
