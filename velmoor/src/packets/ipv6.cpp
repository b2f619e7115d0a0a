/*
 * Converts IPv6 packets between wire bytes and fields, and writes fresh headers for outgoing ones.
 * The length field here counts only what follows the fixed 40-byte header, which sets the size
 * limits and the end of a parsed payload. The header has no checksum, so its fields can be written
 * in any order once it has been cleared.
 */
#include "velmoor/packets/ipv6.h"

#include <algorithm>
#include <stdexcept>

#include "velmoor/error.h"

namespace velmoor::packets {

namespace {
namespace f = ipv6_field;
}  // namespace

// The caller must have the fixed header at hand, since value() throws if the length field cannot
// be read. A payload length of 20 gives 60.
std::size_t ipv6_packet_length(ByteView header) {
  return kIpv6HeaderSize + load_be<std::uint16_t>(header, f::kPayloadLength).value();
}

std::expected<Ipv6Packet, std::error_code> ipv6_parse(ByteView bytes) {
  // The order matters: the size check guards the read of the length field that follows it.
  if (bytes.size() < kIpv6HeaderSize || bytes.size() < ipv6_packet_length(bytes) ||
      bytes[f::kVersionClassAndFlow] >> 4 != 6)
    return std::unexpected(make_error(ErrorKind::InvalidData, ErrorText::InvalidIpv6Packet));
  Ipv6Packet packet;
  // The traffic class straddles two bytes: 0x61 0x23 gives class 0x12, and the remaining 3 becomes
  // the top four bits of the 20-bit flow label.
  packet.traffic_class = static_cast<std::uint8_t>((bytes[0] & 0x0F) << 4 | bytes[1] >> 4);
  packet.flow_label = std::uint32_t{bytes[1] & 0x0Fu} << 16 | load_be<std::uint16_t>(bytes, 2).value();
  packet.payload_length = load_be<std::uint16_t>(bytes, f::kPayloadLength).value();
  packet.next_header = bytes[f::kNextHeader];
  packet.hop_limit = bytes[f::kHopLimit];
  std::copy_n(bytes.begin() + f::kSource, 16, packet.source.begin());
  std::copy_n(bytes.begin() + f::kDestination, 16, packet.destination.begin());
  // Extension headers are not walked: they stay at the front of the payload, and next_header names
  // the first of them. Bytes past the stated length are left out.
  packet.payload.assign(bytes.begin() + kIpv6HeaderSize,
                        bytes.begin() + static_cast<long>(kIpv6HeaderSize + packet.payload_length));
  return packet;
}

// payload_length is written as stored, so it must already match the payload.
Bytes ipv6_emit(const Ipv6Packet& packet) {
  Bytes out(kIpv6HeaderSize + packet.payload.size());
  out[0] = static_cast<std::uint8_t>(packet.version << 4 | packet.traffic_class >> 4);
  out[1] = static_cast<std::uint8_t>((packet.traffic_class & 0x0F) << 4 | (packet.flow_label >> 16 & 0x0F));
  // The cast keeps the low 16 bits of the flow label; its top four went into the byte before.
  store_be<std::uint16_t>(out, 2, static_cast<std::uint16_t>(packet.flow_label));
  store_be<std::uint16_t>(out, f::kPayloadLength, packet.payload_length);
  out[f::kNextHeader] = packet.next_header;
  out[f::kHopLimit] = packet.hop_limit;
  std::copy(packet.source.begin(), packet.source.end(), out.begin() + f::kSource);
  std::copy(packet.destination.begin(), packet.destination.end(), out.begin() + f::kDestination);
  std::copy(packet.payload.begin(), packet.payload.end(), out.begin() + kIpv6HeaderSize);
  return out;
}

// The span covers header and payload, and its size less 40 becomes the length field. The payload
// bytes are left alone.
void ipv6_write_header(std::span<std::uint8_t> packet, const Ipv6Address& source, const Ipv6Address& destination,
                       std::uint8_t next_header, std::uint8_t hop_limit) {
  if (packet.size() > kIpv6HeaderSize + 0xFFFF) throw std::length_error("IPv6 payload too long");
  const auto header = packet.first(kIpv6HeaderSize);
  std::fill(header.begin(), header.end(), std::uint8_t{0});
  // Version 6 in the high nibble; traffic class and flow label stay zero.
  header[f::kVersionClassAndFlow] = 0x60;
  store_be<std::uint16_t>(header, f::kPayloadLength, static_cast<std::uint16_t>(packet.size() - kIpv6HeaderSize));
  header[f::kNextHeader] = next_header;
  header[f::kHopLimit] = hop_limit;
  std::copy(source.begin(), source.end(), header.begin() + f::kSource);
  std::copy(destination.begin(), destination.end(), header.begin() + f::kDestination);
}

Bytes ipv6_create(const Ipv6Address& source, const Ipv6Address& destination, std::uint8_t next_header,
                  std::uint8_t hop_limit, ByteView payload) {
  // Unlike IPv4, the limit leaves the header out, so a full 65535 bytes of payload fit.
  if (payload.size() > 0xFFFF) throw std::length_error("IPv6 payload too long");
  Bytes out(kIpv6HeaderSize + payload.size());
  ipv6_write_header(out, source, destination, next_header, hop_limit);
  std::copy(payload.begin(), payload.end(), out.begin() + kIpv6HeaderSize);
  return out;
}

}  // namespace velmoor::packets
