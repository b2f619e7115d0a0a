// IPv6 headers: the parsed value (with the length it consumed, since IPv6 packets are framed by their own payload
// length) and the builder of what the stack sends (traffic class and flow label 0, no extension headers).
#pragma once

#include <cstdint>
#include <variant>

#include "velmoor/packets/wire.h"

namespace velmoor::packets {

inline constexpr std::size_t kIpv6HeaderSize = 40;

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
  std::size_t consumed = 0;  // 40 + payload length: where the next packet begins

  bool operator==(const Ipv6Packet&) const = default;
};

struct Ipv6Incomplete {
  bool operator==(const Ipv6Incomplete&) const = default;
};
struct Ipv6Invalid {
  bool operator==(const Ipv6Invalid&) const = default;
};
using Ipv6ParseOutcome = std::variant<Ipv6Packet, Ipv6Incomplete, Ipv6Invalid>;

// The first packet of the bytes. The lengths are tested before the version, so 39 bytes of anything are
// Incomplete.
Ipv6ParseOutcome ipv6_parse(ByteView bytes);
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
