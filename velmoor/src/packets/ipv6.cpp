#include "velmoor/packets/ipv6.h"

#include <algorithm>
#include <stdexcept>

namespace velmoor::packets {

Ipv6ParseOutcome ipv6_parse(ByteView bytes) {
  if (bytes.size() < kIpv6HeaderSize) return Ipv6Incomplete{};
  const std::uint16_t payload_length = load16(bytes, 4);
  if (bytes.size() < kIpv6HeaderSize + payload_length) return Ipv6Incomplete{};
  if (bytes[0] >> 4 != 6) return Ipv6Invalid{};
  Ipv6Packet packet;
  packet.traffic_class = static_cast<std::uint8_t>((bytes[0] & 0x0F) << 4 | bytes[1] >> 4);
  packet.flow_label = std::uint32_t{bytes[1] & 0x0Fu} << 16 | load16(bytes, 2);
  packet.payload_length = payload_length;
  packet.next_header = bytes[6];
  packet.hop_limit = bytes[7];
  std::copy_n(bytes.begin() + 8, 16, packet.source.begin());
  std::copy_n(bytes.begin() + 24, 16, packet.destination.begin());
  packet.consumed = kIpv6HeaderSize + payload_length;
  packet.payload.assign(bytes.begin() + kIpv6HeaderSize, bytes.begin() + static_cast<long>(packet.consumed));
  return packet;
}

Bytes ipv6_emit(const Ipv6Packet& packet) {
  Bytes out(kIpv6HeaderSize + packet.payload.size());
  out[0] = static_cast<std::uint8_t>(packet.version << 4 | packet.traffic_class >> 4);
  out[1] = static_cast<std::uint8_t>((packet.traffic_class & 0x0F) << 4 | (packet.flow_label >> 16 & 0x0F));
  store16(out, 2, static_cast<std::uint16_t>(packet.flow_label));
  store16(out, 4, packet.payload_length);
  out[6] = packet.next_header;
  out[7] = packet.hop_limit;
  std::copy(packet.source.begin(), packet.source.end(), out.begin() + 8);
  std::copy(packet.destination.begin(), packet.destination.end(), out.begin() + 24);
  std::copy(packet.payload.begin(), packet.payload.end(), out.begin() + kIpv6HeaderSize);
  return out;
}

void ipv6_write_header(std::span<std::uint8_t> packet, const Ipv6Address& source, const Ipv6Address& destination,
                       std::uint8_t next_header, std::uint8_t hop_limit) {
  if (packet.size() > kIpv6HeaderSize + 0xFFFF) throw std::length_error("IPv6 payload too long");
  const auto header = packet.first(kIpv6HeaderSize);
  std::fill(header.begin(), header.end(), std::uint8_t{0});
  header[0] = 0x60;
  store16(header, 4, static_cast<std::uint16_t>(packet.size() - kIpv6HeaderSize));
  header[6] = next_header;
  header[7] = hop_limit;
  std::copy(source.begin(), source.end(), header.begin() + 8);
  std::copy(destination.begin(), destination.end(), header.begin() + 24);
}

Bytes ipv6_create(const Ipv6Address& source, const Ipv6Address& destination, std::uint8_t next_header,
                  std::uint8_t hop_limit, ByteView payload) {
  if (payload.size() > 0xFFFF) throw std::length_error("IPv6 payload too long");
  Bytes out(kIpv6HeaderSize + payload.size());
  ipv6_write_header(out, source, destination, next_header, hop_limit);
  std::copy(payload.begin(), payload.end(), out.begin() + kIpv6HeaderSize);
  return out;
}

}  // namespace velmoor::packets
