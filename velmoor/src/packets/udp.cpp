/*
 * Converts UDP datagrams between structs and big-endian wire bytes. Parsing and emitting carry the
 * length and checksum fields over as they stand, while udp_create works both out for a new
 * datagram, using udp_checksum over the pseudo header and the whole datagram.
 */
#include "velmoor/packets/udp.h"

#include <algorithm>
#include <stdexcept>

#include "velmoor/error.h"
#include "velmoor/packets/tcp.h"

namespace velmoor::packets {
namespace {
namespace f = udp_field;
}  // namespace

std::expected<UdpPacket, std::error_code> udp_parse(ByteView bytes) {
  // The value() calls below rely on this check. A datagram of just the header passes and gets an
  // empty payload.
  if (bytes.size() < kUdpHeaderSize)
    return std::unexpected(make_error(ErrorKind::InvalidData, ErrorText::ShortUdpHeader));
  return UdpPacket{.source_port = load_be<std::uint16_t>(bytes, f::kSourcePort).value(),
                   .destination_port = load_be<std::uint16_t>(bytes, f::kDestinationPort).value(),
                   .length = load_be<std::uint16_t>(bytes, f::kLength).value(),
                   .checksum = load_be<std::uint16_t>(bytes, f::kChecksum).value(),
                   .payload = Bytes(bytes.begin() + kUdpHeaderSize, bytes.end())};
}

Bytes udp_emit(const UdpPacket& datagram) {
  Bytes out(kUdpHeaderSize + datagram.payload.size());
  store_be<std::uint16_t>(out, f::kSourcePort, datagram.source_port);
  store_be<std::uint16_t>(out, f::kDestinationPort, datagram.destination_port);
  store_be<std::uint16_t>(out, f::kLength, datagram.length);
  store_be<std::uint16_t>(out, f::kChecksum, datagram.checksum);
  std::copy(datagram.payload.begin(), datagram.payload.end(), out.begin() + kUdpHeaderSize);
  return out;
}

std::uint16_t udp_checksum(ByteView datagram, const IpAddress& source, const IpAddress& destination) {
  ChecksumSum sum;
  add_pseudo_header(sum, source, destination, kProtocolUdp, static_cast<std::uint32_t>(datagram.size()));
  sum.add(datagram);
  return sum.finish();
}

Bytes udp_create(const IpAddress& source, const IpAddress& destination, std::uint16_t source_port,
                 std::uint16_t destination_port, ByteView payload) {
  // Keeps header plus payload within 16 bits, so the cast to the length field loses nothing.
  if (payload.size() > 0xFFFF - kUdpHeaderSize) throw std::length_error("UDP payload too long");
  Bytes out(kUdpHeaderSize + payload.size());
  store_be<std::uint16_t>(out, f::kSourcePort, source_port);
  store_be<std::uint16_t>(out, f::kDestinationPort, destination_port);
  store_be<std::uint16_t>(out, f::kLength, static_cast<std::uint16_t>(out.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kUdpHeaderSize);
  // Summed once ports, length and payload are in place, and before the checksum's own field is
  // stored.
  const std::uint16_t checksum = udp_checksum(out, source, destination);
  // Zero in this field means that no checksum was made, so a computed zero goes out as 0xFFFF, its
  // equal in one's-complement arithmetic.
  store_be<std::uint16_t>(out, f::kChecksum, checksum == 0 ? 0xFFFF : checksum);
  return out;
}

}  // namespace velmoor::packets
