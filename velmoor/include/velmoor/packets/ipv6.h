// IPv6 headers: the field offsets, the framing length, the parsed value, and the builder of what the stack sends
// (traffic class and flow label 0, no extension headers).
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

#include "velmoor/packets/wire.h"

namespace velmoor::packets {

inline constexpr std::size_t kIpv6HeaderSize = 40;

// Where the fields of the fixed header begin.
namespace ipv6_field {
inline constexpr std::size_t kVersionClassAndFlow = 0;  // version 4 bits, traffic class 8, flow label 20
inline constexpr std::size_t kPayloadLength = 4;
inline constexpr std::size_t kNextHeader = 6;
inline constexpr std::size_t kHopLimit = 7;
inline constexpr std::size_t kSource = 8;
inline constexpr std::size_t kDestination = 24;
}  // namespace ipv6_field

struct Ipv6Packet {
  std::uint8_t version = 6;
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;  // 20 bits
  std::uint16_t payload_length = 0;
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = 0;
  Ipv6Address source{};
  Ipv6Address destination{};
  Bytes payload;

  bool operator==(const Ipv6Packet&) const = default;
};

// The length of the packet whose fixed header begins `header` (at least 40 bytes), for framing: 40 and its payload
// length. The version is not looked at: ipv6_parse checks it once the packet is whole.
std::size_t ipv6_packet_length(ByteView header);
// The first packet of the bytes; bytes after its payload length are not looked at. Fails with InvalidData "invalid
// IPv6 packet" when fewer than 40 bytes or fewer than its payload length after them are given, or the version is
// not 6.
std::expected<Ipv6Packet, std::error_code> ipv6_parse(ByteView bytes);
// Writes every field as held: the inverse of ipv6_parse for one whole packet.
Bytes ipv6_emit(const Ipv6Packet& packet);
// Writes the header of the packet the stack sends into the first 40 bytes of `packet`; the payload after them is
// the caller's, at most 65,535 bytes (std::length_error beyond).
void ipv6_write_header(std::span<std::uint8_t> packet, const Ipv6Address& source, const Ipv6Address& destination,
                       std::uint8_t next_header, std::uint8_t hop_limit);
// The packet the stack sends; the payload is at most 65,535 bytes (std::length_error beyond).
Bytes ipv6_create(const Ipv6Address& source, const Ipv6Address& destination, std::uint8_t next_header,
                  std::uint8_t hop_limit, ByteView payload);

}  // namespace velmoor::packets
