#include "velmoor/packets/ipv4.h"

#include <algorithm>
#include <stdexcept>

namespace velmoor::packets {

std::optional<Ipv4View> Ipv4View::check(ByteView bytes) {
  if (bytes.size() < kIpv4HeaderSize || bytes[0] >> 4 != 4 || (bytes[0] & 0x0F) * 4 < 20) return std::nullopt;
  return Ipv4View(bytes);
}

std::optional<Ipv4Packet> ipv4_parse(ByteView bytes) {
  if (bytes.size() < kIpv4HeaderSize || bytes[0] >> 4 != 4) return std::nullopt;
  const std::size_t header_length = (bytes[0] & 0x0F) * 4u;
  if (header_length < kIpv4HeaderSize || header_length > bytes.size()) return std::nullopt;
  Ipv4Packet packet;
  packet.version = 4;
  packet.header_length = static_cast<std::uint8_t>(header_length);
  packet.type_of_service = bytes[1];
  packet.total_length = load16(bytes, 2);
  packet.identification = load16(bytes, 4);
  packet.flags = static_cast<std::uint8_t>(bytes[6] >> 5);
  packet.fragment_offset = load16(bytes, 6) & 0x1FFF;
  packet.ttl = bytes[8];
  packet.protocol = bytes[9];
  packet.header_checksum = load16(bytes, 10);
  std::copy_n(bytes.begin() + 12, 4, packet.source.begin());
  std::copy_n(bytes.begin() + 16, 4, packet.destination.begin());
  if (header_length > kIpv4HeaderSize)
    packet.options.assign(bytes.begin() + kIpv4HeaderSize, bytes.begin() + static_cast<long>(header_length));
  const std::size_t end = std::min<std::size_t>(packet.total_length, bytes.size());
  if (end > header_length)
    packet.payload.assign(bytes.begin() + static_cast<long>(header_length), bytes.begin() + static_cast<long>(end));
  return packet;
}

Bytes ipv4_emit(const Ipv4Packet& packet) {
  Bytes out(kIpv4HeaderSize + packet.options.size() + packet.payload.size());
  out[0] = static_cast<std::uint8_t>(packet.version << 4 | (packet.header_length / 4 & 0x0F));
  out[1] = packet.type_of_service;
  store16(out, 2, packet.total_length);
  store16(out, 4, packet.identification);
  store16(out, 6, static_cast<std::uint16_t>(packet.flags << 13 | (packet.fragment_offset & 0x1FFF)));
  out[8] = packet.ttl;
  out[9] = packet.protocol;
  store16(out, 10, packet.header_checksum);
  std::copy(packet.source.begin(), packet.source.end(), out.begin() + 12);
  std::copy(packet.destination.begin(), packet.destination.end(), out.begin() + 16);
  auto at = std::copy(packet.options.begin(), packet.options.end(), out.begin() + kIpv4HeaderSize);
  std::copy(packet.payload.begin(), packet.payload.end(), at);
  return out;
}

void ipv4_write_header(std::span<std::uint8_t> packet, const Ipv4Address& source, const Ipv4Address& destination,
                       std::uint8_t protocol, std::uint8_t ttl) {
  if (packet.size() > 0xFFFF) throw std::length_error("IPv4 payload too long");
  const auto header = packet.first(kIpv4HeaderSize);
  std::fill(header.begin(), header.end(), std::uint8_t{0});
  header[0] = 0x45;
  store16(header, 2, static_cast<std::uint16_t>(packet.size()));
  header[8] = ttl;
  header[9] = protocol;
  std::copy(source.begin(), source.end(), header.begin() + 12);
  std::copy(destination.begin(), destination.end(), header.begin() + 16);
  store16(header, 10, internet_checksum(header));
}

Bytes ipv4_create(const Ipv4Address& source, const Ipv4Address& destination, std::uint8_t protocol, std::uint8_t ttl,
                  ByteView payload) {
  if (payload.size() > 0xFFFF - kIpv4HeaderSize) throw std::length_error("IPv4 payload too long");
  Bytes out(kIpv4HeaderSize + payload.size());
  ipv4_write_header(out, source, destination, protocol, ttl);
  std::copy(payload.begin(), payload.end(), out.begin() + kIpv4HeaderSize);
  return out;
}

}  // namespace velmoor::packets
