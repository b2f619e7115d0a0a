/*
 * Converts IPv4 packets between wire bytes and fields. The length function lets a reader find a
 * packet's end before all of it has arrived, and parsing then copies the fields, options and
 * payload out. Emitting writes stored fields back as they are, while creating builds a fresh
 * header without options and computes its length and checksum. Multi-byte fields are big-endian
 * throughout.
 */
#include "velmoor/packets/ipv4.h"

#include <algorithm>
#include <stdexcept>

#include "velmoor/error.h"

namespace velmoor::packets {

namespace {

namespace f = ipv4_field;

std::unexpected<std::error_code> invalid() {
  return std::unexpected(make_error(ErrorKind::InvalidData, ErrorText::InvalidIpv4Packet));
}

// The header length in bytes, from the low nibble of the first byte.
std::size_t header_length_of(ByteView header) { return (header[f::kVersionAndHeaderLength] & 0x0Fu) * 4; }

bool is_version_four(ByteView header) { return header[f::kVersionAndHeaderLength] >> 4 == 4; }

}  // namespace

// Needs only the fixed header and does not compare the total with the bytes at hand, because the
// caller may still be waiting for the rest.
std::expected<std::size_t, std::error_code> ipv4_packet_length(ByteView header) {
  if (header.size() < kIpv4HeaderSize || !is_version_four(header)) return invalid();
  const std::size_t total_length = load_be<std::uint16_t>(header, f::kTotalLength).value();
  const std::size_t header_length = header_length_of(header);
  // The low nibble counts 4-byte words, so 5 means 20 bytes, the smallest legal header. A total
  // below the header length is refused; accepting zero would let a reader advance by nothing and
  // stay on the same packet.
  if (header_length < kIpv4HeaderSize || total_length < header_length) return invalid();
  return total_length;
}

// The header checksum is stored but not verified, and the payload is copied, so the result does
// not depend on the input buffer afterwards.
std::expected<Ipv4Packet, std::error_code> ipv4_parse(ByteView bytes) {
  if (bytes.size() < kIpv4HeaderSize || !is_version_four(bytes)) return invalid();
  const std::size_t header_length = header_length_of(bytes);
  if (header_length < kIpv4HeaderSize || header_length > bytes.size()) return invalid();
  Ipv4Packet packet;
  packet.version = 4;
  packet.header_length = static_cast<std::uint8_t>(header_length);
  packet.type_of_service = bytes[f::kTypeOfService];
  packet.total_length = load_be<std::uint16_t>(bytes, f::kTotalLength).value();
  packet.identification = load_be<std::uint16_t>(bytes, f::kIdentification).value();
  // Flags and fragment offset share one 16-bit word: the top 3 bits and the low 13. A word of
  // 0x4000 gives flags 2 and offset 0.
  packet.flags = static_cast<std::uint8_t>(bytes[f::kFlagsAndFragmentOffset] >> 5);
  packet.fragment_offset = load_be<std::uint16_t>(bytes, f::kFlagsAndFragmentOffset).value() & 0x1FFF;
  packet.ttl = bytes[f::kTtl];
  packet.protocol = bytes[f::kProtocol];
  packet.header_checksum = load_be<std::uint16_t>(bytes, f::kHeaderChecksum).value();
  std::copy_n(bytes.begin() + f::kSource, 4, packet.source.begin());
  std::copy_n(bytes.begin() + f::kDestination, 4, packet.destination.begin());
  if (header_length > kIpv4HeaderSize)
    packet.options.assign(bytes.begin() + kIpv4HeaderSize, bytes.begin() + static_cast<long>(header_length));
  // The smaller bound wins: a total of 40 in 60 bytes with a 20-byte header gives 20 payload bytes
  // and drops the trailing 20. A total that ends within the header leaves the payload empty.
  const std::size_t end = std::min<std::size_t>(packet.total_length, bytes.size());
  if (end > header_length)
    packet.payload.assign(bytes.begin() + static_cast<long>(header_length), bytes.begin() + static_cast<long>(end));
  return packet;
}

// Lengths and checksum are written as stored, not worked out again, so whoever changes options or
// payload must update those fields first.
Bytes ipv4_emit(const Ipv4Packet& packet) {
  Bytes out(kIpv4HeaderSize + packet.options.size() + packet.payload.size());
  out[f::kVersionAndHeaderLength] = static_cast<std::uint8_t>(packet.version << 4 | (packet.header_length / 4 & 0x0F));
  out[f::kTypeOfService] = packet.type_of_service;
  store_be<std::uint16_t>(out, f::kTotalLength, packet.total_length);
  store_be<std::uint16_t>(out, f::kIdentification, packet.identification);
  store_be<std::uint16_t>(out, f::kFlagsAndFragmentOffset,
                          static_cast<std::uint16_t>(packet.flags << 13 | (packet.fragment_offset & 0x1FFF)));
  out[f::kTtl] = packet.ttl;
  out[f::kProtocol] = packet.protocol;
  store_be<std::uint16_t>(out, f::kHeaderChecksum, packet.header_checksum);
  std::copy(packet.source.begin(), packet.source.end(), out.begin() + f::kSource);
  std::copy(packet.destination.begin(), packet.destination.end(), out.begin() + f::kDestination);
  auto at = std::copy(packet.options.begin(), packet.options.end(), out.begin() + kIpv4HeaderSize);
  std::copy(packet.payload.begin(), packet.payload.end(), at);
  return out;
}

// The span must cover header and payload together, as its size becomes the total length. The
// payload itself is not touched and may be filled in before or after.
void ipv4_write_header(std::span<std::uint8_t> packet, const Ipv4Address& source, const Ipv4Address& destination,
                       std::uint8_t protocol, std::uint8_t ttl) {
  if (packet.size() > 0xFFFF) throw std::length_error("IPv4 payload too long");
  const auto header = packet.first(kIpv4HeaderSize);
  // Clears whatever the buffer held, including the checksum field, which must be zero while the
  // checksum is computed, and the fields not set below.
  std::fill(header.begin(), header.end(), std::uint8_t{0});
  // Version 4 and a header of 5 words, that is 20 bytes without options.
  header[f::kVersionAndHeaderLength] = 0x45;
  store_be<std::uint16_t>(header, f::kTotalLength, static_cast<std::uint16_t>(packet.size()));
  header[f::kTtl] = ttl;
  header[f::kProtocol] = protocol;
  std::copy(source.begin(), source.end(), header.begin() + f::kSource);
  std::copy(destination.begin(), destination.end(), header.begin() + f::kDestination);
  // Has to come last, as it covers the fields written above.
  store_be<std::uint16_t>(header, f::kHeaderChecksum, internet_checksum(header));
}

Bytes ipv4_create(const Ipv4Address& source, const Ipv4Address& destination, std::uint8_t protocol, std::uint8_t ttl,
                  ByteView payload) {
  // The 16-bit total includes the header, which leaves at most 65515 bytes of payload.
  if (payload.size() > 0xFFFF - kIpv4HeaderSize) throw std::length_error("IPv4 payload too long");
  Bytes out(kIpv4HeaderSize + payload.size());
  ipv4_write_header(out, source, destination, protocol, ttl);
  std::copy(payload.begin(), payload.end(), out.begin() + kIpv4HeaderSize);
  return out;
}

}  // namespace velmoor::packets
