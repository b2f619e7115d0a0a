// UDP datagrams: the field offsets, the parsed value and the builder with its pseudo-header checksum.
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

#include "velmoor/packets/wire.h"

namespace velmoor::packets {

inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Where the fields of the header begin.
namespace udp_field {
inline constexpr std::size_t kSourcePort = 0;
inline constexpr std::size_t kDestinationPort = 2;
inline constexpr std::size_t kLength = 4;
inline constexpr std::size_t kChecksum = 6;
}  // namespace udp_field

struct UdpPacket {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t length = 0;    // as received; not used to cut the payload
  std::uint16_t checksum = 0;  // as received
  Bytes payload;               // every byte after the header

  bool operator==(const UdpPacket&) const = default;
};

// Fails with InvalidData "not enough bytes for UDP header" below 8 bytes; length and checksum are not verified.
std::expected<UdpPacket, std::error_code> udp_parse(ByteView bytes);
// Writes every field as held: the inverse of udp_parse.
Bytes udp_emit(const UdpPacket& datagram);
// The datagram with its length and checksum filled in (a computed 0 is sent as 0xFFFF). The payload is at most
// 65,527 bytes (std::length_error beyond).
Bytes udp_create(const IpAddress& source, const IpAddress& destination, std::uint16_t source_port,
                 std::uint16_t destination_port, ByteView payload);
// Over the pseudo header and the whole datagram as it stands.
std::uint16_t udp_checksum(ByteView datagram, const IpAddress& source, const IpAddress& destination);

}  // namespace velmoor::packets
