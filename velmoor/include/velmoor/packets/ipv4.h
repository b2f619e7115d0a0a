// IPv4 headers: the field offsets, the framing length, the parsed value, and the builder of what the stack sends
// (20 bytes, no options, identification 0, don't-fragment clear).
#pragma once

#include <cstdint>
#include <expected>
#include <system_error>

#include "velmoor/packets/wire.h"

namespace velmoor::packets {

inline constexpr std::size_t kIpv4HeaderSize = 20;

// Where the fields of the fixed header begin.
namespace ipv4_field {
inline constexpr std::size_t kVersionAndHeaderLength = 0;  // version in the high nibble, 32-bit words in the low
inline constexpr std::size_t kTypeOfService = 1;
inline constexpr std::size_t kTotalLength = 2;
inline constexpr std::size_t kIdentification = 4;
inline constexpr std::size_t kFlagsAndFragmentOffset = 6;
inline constexpr std::size_t kTtl = 8;
inline constexpr std::size_t kProtocol = 9;
inline constexpr std::size_t kHeaderChecksum = 10;
inline constexpr std::size_t kSource = 12;
inline constexpr std::size_t kDestination = 16;
}  // namespace ipv4_field

struct Ipv4Packet {
  std::uint8_t version = 4;
  std::uint8_t header_length = 20;  // in bytes
  std::uint8_t type_of_service = 0;
  std::uint16_t total_length = 0;
  std::uint16_t identification = 0;
  std::uint8_t flags = 0;             // the top 3 bits of bytes 6-7
  std::uint16_t fragment_offset = 0;  // the low 13 bits
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::uint16_t header_checksum = 0;  // as received
  Ipv4Address source{};
  Ipv4Address destination{};
  Bytes options;
  Bytes payload;

  bool operator==(const Ipv4Packet&) const = default;
};

// The total length of the packet whose fixed header begins `header` (at least 20 bytes), for framing. Fails with
// InvalidData "invalid IPv4 packet" when the version is not 4 or the header length is below 20 or above the total
// length.
std::expected<std::size_t, std::error_code> ipv4_packet_length(ByteView header);
// One whole packet, cut at its total length by the caller. Fails with InvalidData "invalid IPv4 packet" when fewer
// than 20 bytes are given, the version is not 4, or the header length is below 20 (the payload would start inside
// the header) or exceeds the bytes; nothing else is checked.
std::expected<Ipv4Packet, std::error_code> ipv4_parse(ByteView bytes);
// Writes every field as held (the checksum too): the inverse of ipv4_parse for a packet cut at its total length.
Bytes ipv4_emit(const Ipv4Packet& packet);
// Writes the header of the packet the stack sends into the first 20 bytes of `packet`, whose size is the total
// length; the payload after them is the caller's. At most 65,535 bytes (std::length_error beyond).
void ipv4_write_header(std::span<std::uint8_t> packet, const Ipv4Address& source, const Ipv4Address& destination,
                       std::uint8_t protocol, std::uint8_t ttl);
// The packet the stack sends; the payload is at most 65,515 bytes (std::length_error beyond).
Bytes ipv4_create(const Ipv4Address& source, const Ipv4Address& destination, std::uint8_t protocol, std::uint8_t ttl,
                  ByteView payload);

}  // namespace velmoor::packets
