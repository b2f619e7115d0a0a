/*
 * Checks how a byte stream is cut into IP packets when reads end anywhere, not just at packet
 * boundaries. Bytes go in through the free space and a commit, as a transport read would put them,
 * and next_packet() then gives one packet, nothing while more bytes are needed, or an error.
 * Packets are compared by protocol number and payload, with the IP header stripped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "velmoor/error.h"
#include "velmoor/ip_input.h"
#include "velmoor/packet_fixtures.h"
#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/ipv6.h"

using velmoor::ErrorKind;
using velmoor::ErrorText;
using velmoor::IpInput;
using velmoor::IpPacket;
using velmoor::IpVersion;
using velmoor::packets::Bytes;
using velmoor::packets::ByteView;

namespace {

// What one transport read would deliver.
void deliver(IpInput& input, ByteView bytes) {
  // The room is asked for anew on each call, since earlier commits and taken packets change it.
  // The size check comes before the copy so that too long an input can't write past the span; a
  // failure there leaves only this helper, and the calling test runs on.
  auto room = input.free_space();
  ASSERT_LE(bytes.size(), room.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  input.commit(bytes.size());
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Holds only for a header without options: the protocol is byte 9 and the payload starts at byte
// 20.
IpPacket payload_of_ipv4(const Bytes& packet) { return {packet[9], Bytes(packet.begin() + 20, packet.end())}; }

TEST(IpInput, OneAndAHalfPacketsGiveTheFirstAtOnceAndTheSecondAfterTheNextRead) {
  IpInput input(IpVersion::V4);
  const Bytes& first = velmoor_test::kSynAckIpv4;
  const Bytes& second = velmoor_test::kUdpIpv4;
  const Bytes stream = concat({first, second});
  // The first read ends ten bytes into the second packet's header, so those ten must survive the
  // taking of the first packet and be joined by the next read.
  deliver(input, ByteView(stream).first(first.size() + 10));
  EXPECT_EQ(input.next_packet(), payload_of_ipv4(first));
  EXPECT_EQ(input.next_packet(), std::nullopt);
  deliver(input, ByteView(stream).subspan(first.size() + 10));
  EXPECT_EQ(input.next_packet(), payload_of_ipv4(second));
  EXPECT_EQ(input.buffered(), 0u);
}

TEST(IpInput, TwoWholePacketsFromOneReadComeOutOneByOne) {
  IpInput input(IpVersion::V4);
  deliver(input, concat({velmoor_test::kUdpIpv4, velmoor_test::kSynAckIpv4}));
  EXPECT_EQ(input.next_packet(), payload_of_ipv4(velmoor_test::kUdpIpv4));
  EXPECT_EQ(input.next_packet(), payload_of_ipv4(velmoor_test::kSynAckIpv4));
  EXPECT_EQ(input.next_packet(), std::nullopt);
}

TEST(IpInput, FewerThanTwentyBytesNeedMore) {
  IpInput input(IpVersion::V4);
  deliver(input, ByteView(velmoor_test::kUdpIpv4).first(19));
  EXPECT_EQ(input.next_packet(), std::nullopt);
}

struct Invalid {
  std::string name;
  IpVersion version;
  Bytes bytes;
  ErrorText text;
};

class IpInputInvalid : public testing::TestWithParam<Invalid> {};

TEST_P(IpInputInvalid, FailsAndKeepsTheBytes) {
  IpInput input(GetParam().version);
  deliver(input, GetParam().bytes);
  // The second attempt shows that a failure is repeatable: the bad bytes stay at the front and
  // give the same error again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto outcome = input.next_packet();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(velmoor::kind_of(outcome.error()), ErrorKind::InvalidData);
    EXPECT_EQ(velmoor::text_of(outcome.error()), GetParam().text);
  }
  EXPECT_EQ(input.buffered(), GetParam().bytes.size());
}

// Takes its bytes by value, so the shared fixtures stay unchanged; the patch must lie within them.
Bytes patched(Bytes bytes, std::size_t at, std::initializer_list<std::uint8_t> values) {
  std::copy(values.begin(), values.end(), bytes.begin() + static_cast<long>(at));
  return bytes;
}

// 0x44 means version 4 with four 32-bit words of header, 16 bytes where 20 is the least; 0x0013 is
// a total of 19, below the 20-byte header. The twenty zeros bring the IPv4 packet to at least the
// 40 bytes of an IPv6 header, so it fails on its content rather than waiting for more.
INSTANTIATE_TEST_SUITE_P(
    Headers, IpInputInvalid,
    testing::Values(Invalid{"HeaderLengthSixteen", IpVersion::V4, patched(velmoor_test::kUdpIpv4, 0, {0x44}),
                            ErrorText::InvalidIpv4Packet},
                    Invalid{"TotalLengthBelowHeaderLength", IpVersion::V4,
                            patched(velmoor_test::kUdpIpv4, 2, {0x00, 0x13}), ErrorText::InvalidIpv4Packet},
                    Invalid{"Ipv6OnIpv4Stack", IpVersion::V4, velmoor_test::kDataIpv6, ErrorText::InvalidIpv4Packet},
                    Invalid{"Ipv4OnIpv6Stack", IpVersion::V6, concat({velmoor_test::kUdpIpv4, Bytes(20, 0)}),
                            ErrorText::InvalidIpv6Packet},
                    Invalid{"Ipv6TooLongForTheBuffer", IpVersion::V6,
                            patched(Bytes(40, 0), 0, {0x60, 0, 0, 0, 0xFF, 0xFF}), ErrorText::InvalidIpv6Packet}),
    [](const auto& info) { return info.param.name; });

TEST(IpInput, Ipv6PacketsAreFramedByTheirPayloadLength) {
  IpInput input(IpVersion::V6);
  const Bytes stream = concat({velmoor_test::kDataIpv6, velmoor_test::kDataIpv6});
  deliver(input, ByteView(stream).first(100));
  const IpPacket expected{6, Bytes(velmoor_test::kDataIpv6.begin() + 40, velmoor_test::kDataIpv6.end())};
  EXPECT_EQ(input.next_packet(), expected);
  EXPECT_EQ(input.next_packet(), std::nullopt);
  deliver(input, ByteView(stream).subspan(100));
  EXPECT_EQ(input.next_packet(), expected);
}

TEST(IpInput, LargestIpv4PacketFitsTheBuffer) {
  IpInput input(IpVersion::V4);
  // With the 20-byte header this makes 65535 bytes, the most the 16-bit total length can state.
  const Bytes payload(0xFFFF - 20, 0x5A);
  const Bytes packet = velmoor::packets::ipv4_create({1, 2, 3, 4}, {5, 6, 7, 8}, 17, 255, payload);
  deliver(input, ByteView(packet).first(1000));
  EXPECT_EQ(input.next_packet(), std::nullopt);
  deliver(input, ByteView(packet).subspan(1000));
  const auto framed = input.next_packet();
  ASSERT_TRUE(framed && *framed);
  EXPECT_EQ((*framed)->payload, payload);
}

}  // namespace
