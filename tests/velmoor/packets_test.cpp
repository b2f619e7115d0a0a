/*
 * Exercises the packet code in both directions: bytes parsed into fields, and fields built or
 * emitted back into bytes. Captured packets are parsed, compared field by field and emitted again,
 * which must give the captured bytes, while built packets are compared with a capture or with
 * known header bytes. Malformed input goes through parameterized suites that expect an InvalidData
 * error as a value, whereas builders given arguments they can't honour must throw. The fast
 * checksum is held against a plain word-by-word sum, and the last test covers the error values
 * themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/error.hpp>

#include "velmoor/error.h"
#include "velmoor/packet_fixtures.h"
#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/ipv6.h"
#include "velmoor/packets/tcp.h"
#include "velmoor/packets/udp.h"

using namespace velmoor::packets;
using velmoor::ErrorKind;
using velmoor::ErrorText;

namespace {

// The two ends of the captured packets, which go from device to host. TCP and UDP checksums cover
// the addresses, so these must equal the fixtures' own or the checksum comparisons below fail.
const Ipv4Address kDevice4{10, 7, 0, 2};
const Ipv4Address kHost4{10, 7, 0, 1};
const Ipv6Address kDevice6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const Ipv6Address kHost6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Ipv4, CapturedSynAckParsesAndEmitsBackByteForByte) {
  const auto packet = ipv4_parse(velmoor_test::kSynAckIpv4);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->version, 4);
  EXPECT_EQ(packet->header_length, 20);
  EXPECT_EQ(packet->total_length, 60);
  EXPECT_EQ(packet->identification, 0x1c46);
  // The three flag bits come shifted down to the bottom of the value, so 0b010 is don't-fragment
  // set and more-fragments clear.
  EXPECT_EQ(packet->flags, 0b010);
  EXPECT_EQ(packet->fragment_offset, 0);
  EXPECT_EQ(packet->ttl, 64);
  EXPECT_EQ(packet->protocol, 6);
  EXPECT_EQ(packet->header_checksum, 0x0a66);
  EXPECT_EQ(packet->source, kDevice4);
  EXPECT_EQ(packet->destination, kHost4);
  EXPECT_TRUE(packet->options.empty());
  // 60 bytes in total less the 20-byte header; the 40 left are a TCP header with 20 bytes of
  // options.
  EXPECT_EQ(packet->payload.size(), 40u);
  EXPECT_EQ(ipv4_emit(*packet), velmoor_test::kSynAckIpv4);
}

TEST(Ipv4, CreatedHeaderHasFixedFieldsAndAChecksumThatSumsToAllOnes) {
  const Bytes payload(100, 0xAB);
  const Bytes packet = ipv4_create(kHost4, kDevice4, 6, 255, payload);
  ASSERT_EQ(packet.size(), 120u);
  // Version 4 in the high half, header length in 4-byte words in the low half: 5 words are 20
  // bytes.
  EXPECT_EQ(packet[0], 0x45);
  EXPECT_EQ(load_be<std::uint16_t>(packet, 2).value(), 120);
  EXPECT_EQ(load_be<std::uint16_t>(packet, 4).value(), 0);  // identification
  EXPECT_EQ(load_be<std::uint16_t>(packet, 6).value(), 0);  // flags and fragment offset: don't-fragment clear
  EXPECT_EQ(packet[8], 255);
  // The sum runs over the checksum field too. A correct field brings the ones' complement sum to
  // 0xFFFF, whose complement is 0.
  EXPECT_EQ(internet_checksum(ByteView(packet).first(20)), 0);
  const auto parsed = ipv4_parse(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload, payload);
}

TEST(Ipv4, TotalLengthOfTwentyGivesAnEmptyPayload) {
  Bytes packet = ipv4_create(kHost4, kDevice4, 6, 255, {});
  const auto parsed = ipv4_parse(packet);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->payload.empty());
}

TEST(Ipv4, HeaderWithOptionsKeepsThem) {
  Bytes packet = velmoor_test::kUdpIpv4;
  // Six words, a 24-byte header. The length in the first byte, the four bytes inserted after the
  // fixed header and the total length must change together, or the parser would cut the packet in
  // the wrong place.
  packet[0] = 0x46;
  packet.insert(packet.begin() + 20, {0x01, 0x01, 0x01, 0x00});
  store_be<std::uint16_t>(packet, 2, static_cast<std::uint16_t>(packet.size()));
  const auto parsed = ipv4_parse(packet);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->options, (Bytes{1, 1, 1, 0}));
  EXPECT_EQ(parsed->payload.size(), 11u);
  // The header checksum was not updated for the new header, so parsing must not reject it and
  // emitting must write the field back as it was stored.
  EXPECT_EQ(ipv4_emit(*parsed), packet);
}

// The name becomes the last part of the test's name, so it must be unique in its suite and made of
// characters GoogleTest accepts there.
struct MalformedPacket {
  std::string name;
  Bytes bytes;
};

// A parse result that failed with InvalidData and `text`.
template <class Parsed>
void expect_invalid_data(const Parsed& parsed, std::string_view text) {
  // On an unexpected success this leaves the helper before error() is asked of a result that holds
  // none.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(velmoor::kind_of(parsed.error()), ErrorKind::InvalidData);
  EXPECT_EQ(parsed.error().message(), text);
}

class Ipv4Malformed : public testing::TestWithParam<MalformedPacket> {};

TEST_P(Ipv4Malformed, FailsWithInvalidData) {
  expect_invalid_data(ipv4_parse(GetParam().bytes), "invalid IPv4 packet");
}

// Takes the bytes by value, so the shared fixture stays as it was. The index is not checked and
// must lie inside the bytes.
Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// The first case is one byte short of the smallest header. The others keep the 31 captured bytes
// and change the first: 0x65 claims version 6, 0x44 a header of 4 words or 16 bytes, below the
// minimum of 20, and 0x4F one of 15 words or 60 bytes, more than there are.
INSTANTIATE_TEST_SUITE_P(
    Fields, Ipv4Malformed,
    testing::Values(MalformedPacket{"NineteenBytes",
                                    Bytes(velmoor_test::kUdpIpv4.begin(), velmoor_test::kUdpIpv4.begin() + 19)},
                    MalformedPacket{"VersionSix", with_byte(velmoor_test::kUdpIpv4, 0, 0x65)},
                    MalformedPacket{"HeaderLengthSixteen", with_byte(velmoor_test::kUdpIpv4, 0, 0x44)},
                    MalformedPacket{"HeaderLengthBeyondTheBytes", with_byte(velmoor_test::kUdpIpv4, 0, 0x4F)}),
    [](const auto& info) { return info.param.name; });

TEST(Ipv6, CapturedDataSegmentParsesAndEmitsBackByteForByte) {
  const auto packet = ipv6_parse(velmoor_test::kDataIpv6);
  ASSERT_TRUE(packet);
  // Version, traffic class and flow label share the first four bytes as 4, 8 and 20 bits, so these
  // values come from 0x6A012345. Neither field starts on a byte boundary.
  EXPECT_EQ(packet->traffic_class, 0xa0);
  EXPECT_EQ(packet->flow_label, 0x12345u);
  EXPECT_EQ(packet->payload_length, 31);
  EXPECT_EQ(packet->next_header, 6);
  EXPECT_EQ(packet->hop_limit, 64);
  EXPECT_EQ(packet->source, kDevice6);
  EXPECT_EQ(packet->destination, kHost6);
  // The IPv6 length field leaves out the header: 40 + 31 = 71.
  EXPECT_EQ(ipv6_packet_length(velmoor_test::kDataIpv6), 71u);
  EXPECT_EQ(ipv6_emit(*packet), velmoor_test::kDataIpv6);
}

TEST(Ipv6, PacketStopsAtItsPayloadLengthWhenMoreBytesFollow) {
  Bytes bytes = velmoor_test::kDataIpv6;
  // Bytes of a following packet, which must neither fail the parse nor end up in this payload.
  bytes.insert(bytes.end(), {0x60, 0, 0});
  EXPECT_EQ(ipv6_packet_length(bytes), 71u);
  const auto packet = ipv6_parse(bytes);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->payload.size(), 31u);
}

// The length is read without a look at the version, so 40 + 10 = 50 comes out even when the first
// byte says version 4. Rejecting a wrong version is left to ipv6_parse.
TEST(Ipv6, PacketLengthIsTheHeaderAndThePayloadLengthWhateverTheVersion) {
  Bytes header(40, 0);
  store_be<std::uint16_t>(header, 4, 10);
  EXPECT_EQ(ipv6_packet_length(header), 50u);
  EXPECT_EQ(ipv6_packet_length(with_byte(header, 0, 0x45)), 50u);
}

class Ipv6Malformed : public testing::TestWithParam<MalformedPacket> {};

TEST_P(Ipv6Malformed, FailsWithInvalidData) {
  expect_invalid_data(ipv6_parse(GetParam().bytes), "invalid IPv6 packet");
}

// A header whose payload length says 10 with no payload after it.
Bytes header_promising_ten_bytes() {
  // Built with an empty payload and then given a length of 10, so that 50 bytes are promised and
  // 40 are there.
  Bytes header = ipv6_create(kHost6, kDevice6, 6, 255, {});
  store_be<std::uint16_t>(header, 4, 10);
  return header;
}

// The version case is otherwise a complete packet: 40 bytes with a payload length of 0, so that
// nothing but the version can make it fail.
INSTANTIATE_TEST_SUITE_P(Fields, Ipv6Malformed,
                         testing::Values(MalformedPacket{"ThirtyNineBytes", Bytes(39, 0x60)},
                                         MalformedPacket{"PayloadLengthBeyondTheBytes", header_promising_ten_bytes()},
                                         MalformedPacket{"VersionFour", with_byte(Bytes(40, 0), 0, 0x45)}),
                         [](const auto& info) { return info.param.name; });

TEST(Ipv6, CreatedHeaderHasFixedFields) {
  const Bytes packet = ipv6_create(kHost6, kDevice6, 17, 255, text_bytes("xy"));
  ASSERT_EQ(packet.size(), 42u);
  EXPECT_EQ(load_be<std::uint32_t>(packet, 0).value(), 0x60000000u);
  EXPECT_EQ(load_be<std::uint16_t>(packet, 4).value(), 2);
  EXPECT_EQ(packet[6], 17);
  EXPECT_EQ(packet[7], 255);
}

// The checksum word by word, as the definition reads.
std::uint16_t reference_checksum(ByteView bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // An odd last byte counts as the high half of a word whose low half is 0.
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    // One fold a step is enough: two values of at most 0xFFFF add up to at most 0x1FFFE, which
    // folds to 0xFFFF, so the sum is back within 16 bits before the next word.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

TEST(Checksum, MatchesTheWordByWordSumForEveryLengthAndSplit) {
  Bytes bytes(16001);
  std::uint32_t state = 12345;
  // A fixed seed gives the same bytes on each run. The byte is taken from bit 16 up because the
  // low bits of such a generator repeat after a short period.
  for (auto& b : bytes) b = static_cast<std::uint8_t>((state = state * 1103515245 + 12345) >> 16);
  // All ones, where carries pile up most.
  const Bytes ones(4099, 0xFF);
  for (const ByteView data : {ByteView(bytes), ByteView(ones)}) {
    // Lengths just below, at and above 8, 16 and 64 bytes, odd and even, reach the edges of code
    // that sums in wider steps. The two longest are skipped for the shorter all-ones data.
    for (std::size_t length : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1500, 4099, 16000, 16001}) {
      if (length > data.size()) continue;
      const auto part = data.first(length);
      EXPECT_EQ(internet_checksum(part), reference_checksum(part)) << "length " << length;
      // Added in two pieces split at an even or an odd offset (a segment's payload may span the send queue's
      // chunks at any byte), summed alone, while copied, or apart and then joined.
      for (const std::size_t split : {length / 2 & ~std::size_t{1}, length / 2 | 1}) {
        // Applies to length 0 alone, whose odd split would be 1. Length 7 splits at 2 and at 3.
        if (split > length) continue;
        ChecksumSum sum;
        sum.add(part.first(split));
        // After an odd first piece this one starts in the low half of a word, so the sum has to
        // remember between calls whether it stands at an odd offset.
        sum.add(part.subspan(split));
        EXPECT_EQ(sum.finish(), reference_checksum(part)) << "length " << length << " split " << split;
        // Longer than the data and filled with a marker, so that a copy running past its source
        // shows in the byte after the end.
        Bytes copy(length + 3, 0xEE);
        ChecksumSum copied;
        copied.add_copy(part.first(split), copy);
        copied.add_copy(part.subspan(split), std::span(copy).subspan(split));
        EXPECT_EQ(copied.finish(), reference_checksum(part)) << "length " << length << " split " << split;
        EXPECT_TRUE(std::ranges::equal(ByteView(copy).first(length), part));
        EXPECT_EQ(copy[length], 0xEE);
        ChecksumSum first;
        ChecksumSum second;
        first.add(part.first(split));
        second.add(part.subspan(split));
        // The second sum was taken as if its piece began at offset 0. When the first piece is odd,
        // its bytes belong in the opposite halves of their words, and joining has to make up for
        // that.
        first.add(second);
        EXPECT_EQ(first.finish(), reference_checksum(part)) << "length " << length << " split " << split;
      }
    }
  }
}

TEST(Tcp, CapturedSynAckParsesAndEmitsBackByteForByte) {
  const ByteView bytes = ByteView(velmoor_test::kSynAckIpv4).subspan(20);
  const auto segment = tcp_parse(bytes);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->source_port, 62078);
  EXPECT_EQ(segment->destination_port, 50123);
  EXPECT_EQ(segment->sequence_number, 0x9a3b1c00u);
  EXPECT_EQ(segment->acknowledgment_number, 0x11223345u);
  EXPECT_EQ(segment->header_length, 40);
  EXPECT_EQ(segment->flags, (TcpFlags{.ack = true, .syn = true}));
  EXPECT_EQ(segment->window, 65160);
  EXPECT_EQ(segment->urgent_pointer, 0);
  EXPECT_EQ(segment->options.size(), 20u);
  EXPECT_TRUE(segment->payload.empty());
  EXPECT_EQ(tcp_options_parse(segment->options).window_scale, 7);
  // The bytes still contain the stored checksum, so tcp_checksum must count that field as 0 to
  // arrive at the same value.
  EXPECT_EQ(tcp_checksum(bytes, kDevice4, kHost4), segment->checksum);
  EXPECT_EQ(tcp_emit(*segment), Bytes(bytes.begin(), bytes.end()));
}

TEST(Tcp, BuiltOddLengthSegmentMatchesTheKernelsChecksumOverIpv6) {
  const ByteView captured = ByteView(velmoor_test::kDataIpv6).subspan(40);
  const Bytes built = tcp_create(kDevice6, kHost6, 49152, 5000, 1000, 2000, TcpFlags{.ack = true, .psh = true}, 501, {},
                                 text_bytes("hello, tcp!"));
  // Comparing whole segments covers the checksum too. With 11 bytes of payload the segment is 31
  // bytes long, so its last byte is summed with a zero after it.
  EXPECT_EQ(built, Bytes(captured.begin(), captured.end()));
  const auto parsed = tcp_parse(captured);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload, text_bytes("hello, tcp!"));
  EXPECT_EQ(tcp_emit(*parsed), built);
}

// Three option bytes gain one no-operation byte (1) to make a whole word, giving 24 bytes and a
// data offset of 6 words, 0x60. With no options nothing is added and the offset stays 5, 0x50.
TEST(Tcp, OptionsArePaddedWithNopsToWholeWords) {
  const Bytes syn = tcp_create(kHost4, kDevice4, 1, 2, 3, 0, TcpFlags{.syn = true}, 0xFFFE, Bytes{3, 3, 8}, {});
  ASSERT_EQ(syn.size(), 24u);
  EXPECT_EQ(syn[12], 0x60);
  EXPECT_EQ((Bytes(syn.begin() + 20, syn.end())), (Bytes{3, 3, 8, 1}));
  const Bytes plain = tcp_create(kHost4, kDevice4, 1, 2, 3, 0, TcpFlags{.ack = true}, 0xFFFE, {}, {});
  EXPECT_EQ(plain[12], 0x50);
}

// The payload word that makes the checksum of a segment with a 2-byte zero payload come out as 0.
Bytes zeroing_word(std::uint16_t checksum_with_zero_payload) {
  // With a zero payload the checksum is the complement of the sum of everything else, so putting
  // it in as payload brings the sum to 0xFFFF and the checksum to 0. If the rest sums to 0x1234,
  // the word is 0xEDCB. This needs the payload at an even offset and the segment's length
  // unchanged.
  Bytes word;
  platform::bytes::append_be<std::uint16_t>(word, checksum_with_zero_payload);
  return word;
}

TEST(Tcp, ComputedChecksumOfZeroIsSentAsZero) {
  const auto build = [](ByteView payload) {
    return tcp_create(kHost4, kDevice4, 1000, 2000, 7, 9, TcpFlags{.ack = true}, 0xFFFE, {}, payload);
  };
  const Bytes probe = build(Bytes{0, 0});
  const Bytes zeroed = build(zeroing_word(load_be<std::uint16_t>(probe, 16).value()));
  // TCP gives a checksum of 0 no special meaning, so it goes out as computed, unlike UDP's below.
  EXPECT_EQ(load_be<std::uint16_t>(zeroed, 16).value(), 0);
}

TEST(Tcp, FlagBytes) {
  EXPECT_EQ((TcpFlags{.ack = true, .psh = true}).to_byte(), 0x18);
  EXPECT_EQ((TcpFlags{.ack = true, .fin = true}).to_byte(), 0x11);
  EXPECT_EQ((TcpFlags{.syn = true}).to_byte(), 0x02);
  EXPECT_EQ((TcpFlags{.urg = true, .rst = true}).to_byte(), 0x24);
  // 0xC2 has the two bits above URG set as well; TcpFlags has no place for them, so 0x02 is left.
  EXPECT_EQ(TcpFlags::from_byte(0xC2), (TcpFlags{.syn = true}));
}

TEST(Tcp, ExactlyTwentyBytesGiveNoOptionsAndNoPayload) {
  const Bytes header = tcp_create(kHost4, kDevice4, 1, 2, 3, 4, TcpFlags{.ack = true}, 5, {}, {});
  const auto segment = tcp_parse(header);
  ASSERT_TRUE(segment);
  EXPECT_TRUE(segment->options.empty());
  EXPECT_TRUE(segment->payload.empty());
}

// An offset of 15 words claims a 60-byte header in 40 bytes. Unlike IPv4's header length, this is
// no error: the claimed length is reported, and options and payload come back empty.
TEST(Tcp, DataOffsetBeyondTheSegmentGivesNoOptionsAndNoPayload) {
  Bytes bytes(40, 0);
  bytes[12] = 0xF0;
  const auto segment = tcp_parse(bytes);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->header_length, 60);
  EXPECT_TRUE(segment->options.empty());
  EXPECT_TRUE(segment->payload.empty());
}

// Carries the expected text as well, because a TCP header can fail for two reasons that share one
// kind.
struct MalformedTcp {
  std::string name;
  Bytes bytes;
  ErrorText text;
};

class TcpMalformed : public testing::TestWithParam<MalformedTcp> {};

TEST_P(TcpMalformed, FailsWithInvalidData) {
  const auto segment = tcp_parse(GetParam().bytes);
  ASSERT_FALSE(segment);
  EXPECT_EQ(velmoor::kind_of(segment.error()), ErrorKind::InvalidData);
  EXPECT_EQ(velmoor::text_of(segment.error()), GetParam().text);
}

// The 19 zero bytes also have a bad data offset, yet must report the short header, so the size is
// checked first. An offset of 4 words, 16 bytes, is below the fixed header, as is 0.
INSTANTIATE_TEST_SUITE_P(Fields, TcpMalformed,
                         testing::Values(MalformedTcp{"NineteenBytes", Bytes(19, 0), ErrorText::ShortTcpHeader},
                                         MalformedTcp{"DataOffsetFour", with_byte(Bytes(40, 0), 12, 0x40),
                                                      ErrorText::TcpDataOffset},
                                         MalformedTcp{"DataOffsetZero", Bytes(20, 0), ErrorText::TcpDataOffset}),
                         [](const auto& info) { return info.param.name; });

TEST(Tcp, ShortHeaderErrorReadsAsItsText) {
  EXPECT_EQ(tcp_parse(Bytes(3, 0)).error().message(), "Not enough bytes for TCP header");
}

// An empty shift means that the scan found no window scale it could use.
struct WindowScaleCase {
  const char* name;
  Bytes options;
  std::optional<std::uint8_t> shift;
};

class WindowScale : public testing::TestWithParam<WindowScaleCase> {};

TEST_P(WindowScale, Scan) { EXPECT_EQ(tcp_options_parse(GetParam().options).window_scale, GetParam().shift); }

// Window scale is kind 3, length 3 and the shift. Kind 1 is a single byte, kind 0 ends the list,
// and others are stepped over by their length, which counts the kind and length bytes too. A
// length below 2 therefore can't be right, and a length of 0 would keep the scan in the same place
// forever.
INSTANTIATE_TEST_SUITE_P(
    Options, WindowScale,
    testing::Values(WindowScaleCase{"AfterNoOperations", {1, 1, 1, 3, 3, 7}, 7},
                    WindowScaleCase{"ShiftAboveFourteenIsFourteen", {3, 3, 20}, 14},
                    WindowScaleCase{"AfterAMaximumSegmentSize", {2, 4, 5, 180, 3, 3, 8}, 8},
                    WindowScaleCase{"NotAfterTheEndOfTheList", {0, 3, 3, 8}, std::nullopt},
                    WindowScaleCase{"WrongLength", {3, 2, 8}, std::nullopt},
                    WindowScaleCase{"AnOptionLengthBelowTwoEndsTheScan", {2, 1}, std::nullopt},
                    WindowScaleCase{"CutShort", {3, 3}, std::nullopt}, WindowScaleCase{"NoOptions", {}, std::nullopt},
                    WindowScaleCase{"AZeroLengthOptionEndsTheScan", {2, 0, 3, 3, 8}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct OptionsCase {
  const char* name;
  Bytes bytes;
  TcpOptions options;
};

class Options : public testing::TestWithParam<OptionsCase> {};

TEST_P(Options, Parse) { EXPECT_EQ(tcp_options_parse(GetParam().bytes), GetParam().options); }

// A wrong length has different effects by kind. A bad MSS, SACK-permitted or SACK option is
// stepped over and the scan goes on, as where {4, 3, 0} is followed by an MSS of 256. A bad window
// scale ends the scan: the MSS after {3, 4, 1, 0} is not reported. A SACK length is 2 + 8 for each
// block, so 18 holds two blocks, 6 holds none and 42 holds five, one more than is accepted.
INSTANTIATE_TEST_SUITE_P(
    Scan, Options,
    testing::Values(
        OptionsCase{"LinuxSynAck",
                    {2, 4, 5, 180, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 3, 3, 7},
                    {.mss = 1460, .window_scale = 7, .sack_permitted = true}},
        OptionsCase{"TwoSackBlocks",
                    {1, 1, 5, 18, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 1, 0, 0, 0, 2, 0},
                    {.sack = {{10, 20}, {256, 512}}}},
        OptionsCase{"SackOfNoWholeBlockIsSkipped", {5, 6, 0, 0, 0, 1, 3, 3, 2}, {.window_scale = 2}},
        OptionsCase{"SackOfFiveBlocksIsSkipped",
                    [] {
                      Bytes bytes{5, 42};
                      bytes.resize(42, 0);
                      return bytes;
                    }(),
                    {}},
        OptionsCase{"MssOfTheWrongLengthIsSkipped", {2, 3, 5, 3, 3, 1}, {.window_scale = 1}},
        OptionsCase{"SackPermittedOfTheWrongLengthIsSkipped", {4, 3, 0, 2, 4, 1, 0}, {.mss = 256}},
        OptionsCase{"TheFirstOfTwoCounts", {2, 4, 1, 0, 2, 4, 2, 0, 3, 3, 1, 3, 3, 2}, {.mss = 256, .window_scale = 1}},
        OptionsCase{"UnknownOptionsAreSkipped", {8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 4, 2}, {.sack_permitted = true}},
        OptionsCase{"WhatCameBeforeABadWindowScaleIsKept", {4, 2, 3, 4, 1, 0, 2, 4, 1, 0}, {.sack_permitted = true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Options, EmittedInWholeWordsThatParseBack) {
  const TcpOptions syn{.mss = 1220, .window_scale = 8, .sack_permitted = true};
  // The no-operation bytes go before the option they align: MSS takes 4 bytes (0x04C4 is 1220),
  // then 1 + 3 for window scale and 2 + 2 for SACK-permitted.
  EXPECT_EQ(tcp_options_emit(syn), (Bytes{2, 4, 0x04, 0xC4, 1, 3, 3, 8, 1, 1, 4, 2}));
  EXPECT_EQ(tcp_options_parse(tcp_options_emit(syn)), syn);
  const TcpOptions ack{.sack = {{1, 2}, {0x01020304, 0xA0B0C0D0}}};
  EXPECT_EQ(tcp_options_emit(ack), (Bytes{1, 1, 5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  EXPECT_EQ(tcp_options_parse(tcp_options_emit(ack)), ack);
  EXPECT_TRUE(tcp_options_emit({}).empty());
}

// The longest TCP header is 60 bytes, 20 of them fixed. Four SACK blocks take 2 + 2 + 32 = 36
// bytes and an MSS fills the 40; a window scale on top, or a fifth block, would make 44.
TEST(Options, MoreThanFortyBytesAreRefused) {
  const std::vector<SackBlock> four(4, SackBlock{1, 2});
  EXPECT_EQ(tcp_options_emit({.sack = four}).size(), 36u);
  EXPECT_EQ(tcp_options_emit({.mss = 1, .sack = four}).size(), 40u);
  EXPECT_THROW(tcp_options_emit({.mss = 1, .window_scale = 1, .sack = four}), std::invalid_argument);
  EXPECT_THROW(tcp_options_emit({.sack = std::vector<SackBlock>(5, SackBlock{1, 2})}), std::invalid_argument);
}

TEST(Udp, CapturedDatagramParsesAndEmitsBackByteForByte) {
  const ByteView bytes = ByteView(velmoor_test::kUdpIpv4).subspan(20);
  const auto datagram = udp_parse(bytes);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->source_port, 5353);
  EXPECT_EQ(datagram->destination_port, 40000);
  EXPECT_EQ(datagram->length, 11);
  EXPECT_EQ(datagram->payload, text_bytes("abc"));
  EXPECT_EQ(udp_emit(*datagram), Bytes(bytes.begin(), bytes.end()));
  EXPECT_EQ(udp_create(kDevice4, kHost4, 5353, 40000, text_bytes("abc")), Bytes(bytes.begin(), bytes.end()));
}

TEST(Udp, SevenBytesFailAndEightGiveAnEmptyPayload) {
  const auto short_datagram = udp_parse(Bytes(7, 0));
  ASSERT_FALSE(short_datagram);
  EXPECT_EQ(short_datagram.error().message(), "not enough bytes for UDP header");
  // The length field here is 0, less than the header itself, and the datagram still parses.
  const auto empty = udp_parse(Bytes(8, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(Udp, ComputedChecksumOfZeroIsSentAsAllOnes) {
  const Bytes probe = udp_create(kHost6, kDevice6, 1, 2, Bytes{0, 0});
  // udp_create already stored the computed checksum; with the field at 0 the datagram sums to that value.
  Bytes datagram = probe;
  store_be<std::uint16_t>(datagram, 6, 0);
  const Bytes zeroed = udp_create(kHost6, kDevice6, 1, 2, zeroing_word(udp_checksum(datagram, kHost6, kDevice6)));
  // In UDP a checksum field of 0 means that none was computed, so a computed 0 is sent as 0xFFFF,
  // which is equal to it in ones' complement arithmetic.
  EXPECT_EQ(load_be<std::uint16_t>(zeroed, 6).value(), 0xFFFF);
}

// The checksum covers both addresses in a layout set by the IP version, so a mixed pair has none.
TEST(Builders, MixedAddressVersionsAreRefused) {
  EXPECT_THROW(tcp_create(kHost4, kDevice6, 1, 2, 3, 4, {}, 5, {}, {}), std::invalid_argument);
  EXPECT_THROW(udp_create(kHost6, kDevice4, 1, 2, {}), std::invalid_argument);
}

TEST(Errors, KindsCompareWithTheirPlatformConditionsAndKeepTheirText) {
  const auto reset = velmoor::make_error(ErrorKind::ConnectionReset);
  EXPECT_EQ(reset, std::errc::connection_reset);
  EXPECT_EQ(reset.message(), "connection reset");
  const auto closed = velmoor::make_error(ErrorKind::BrokenPipe, ErrorText::ChannelClosed);
  EXPECT_EQ(closed, std::errc::broken_pipe);
  EXPECT_EQ(closed.message(), "channel closed");
  EXPECT_EQ(velmoor::kind_of(closed), ErrorKind::BrokenPipe);
  // Codes that did not come from make_error, from the standard library or from asio, are sorted
  // into the same kinds.
  EXPECT_EQ(velmoor::kind_of(std::make_error_code(std::errc::connection_refused)), ErrorKind::ConnectionRefused);
  EXPECT_EQ(velmoor::kind_of(asio::error::eof), ErrorKind::UnexpectedEof);
  EXPECT_EQ(velmoor::debug_name(ErrorKind::UnexpectedEof), "UnexpectedEof");
}

}  // namespace
