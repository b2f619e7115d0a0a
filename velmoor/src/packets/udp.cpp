#include "velmoor/packets/udp.h"

#include <algorithm>
#include <stdexcept>

#include "velmoor/error.h"
#include "velmoor/packets/tcp.h"

namespace velmoor::packets {

std::expected<UdpPacket, std::error_code> udp_parse(ByteView bytes) {
  if (bytes.size() < kUdpHeaderSize)
    return std::unexpected(make_error(ErrorKind::InvalidData, ErrorText::ShortUdpHeader));
  return UdpPacket{.source_port = load16(bytes, 0),
                   .destination_port = load16(bytes, 2),
                   .length = load16(bytes, 4),
                   .checksum = load16(bytes, 6),
                   .payload = Bytes(bytes.begin() + kUdpHeaderSize, bytes.end())};
}

Bytes udp_emit(const UdpPacket& datagram) {
  Bytes out(kUdpHeaderSize + datagram.payload.size());
  store16(out, 0, datagram.source_port);
  store16(out, 2, datagram.destination_port);
  store16(out, 4, datagram.length);
  store16(out, 6, datagram.checksum);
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
  if (payload.size() > 0xFFFF - kUdpHeaderSize) throw std::length_error("UDP payload too long");
  Bytes out(kUdpHeaderSize + payload.size());
  store16(out, 0, source_port);
  store16(out, 2, destination_port);
  store16(out, 4, static_cast<std::uint16_t>(out.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kUdpHeaderSize);
  const std::uint16_t checksum = udp_checksum(out, source, destination);
  store16(out, 6, checksum == 0 ? 0xFFFF : checksum);
  return out;
}

}  // namespace velmoor::packets
