#include "velmoor/packets/tcp.h"

#include <algorithm>
#include <stdexcept>

#include "platform/log/log.h"
#include "velmoor/error.h"

namespace velmoor::packets {

TcpFlags TcpFlags::from_byte(std::uint8_t byte) {
  return {.urg = (byte & 0x20) != 0,
          .ack = (byte & 0x10) != 0,
          .psh = (byte & 0x08) != 0,
          .rst = (byte & 0x04) != 0,
          .syn = (byte & 0x02) != 0,
          .fin = (byte & 0x01) != 0};
}

std::uint8_t TcpFlags::to_byte() const {
  return static_cast<std::uint8_t>((urg ? 0x20 : 0) | (ack ? 0x10 : 0) | (psh ? 0x08 : 0) | (rst ? 0x04 : 0) |
                                   (syn ? 0x02 : 0) | (fin ? 0x01 : 0));
}

std::expected<TcpSegmentView, std::error_code> tcp_parse_view(ByteView bytes) {
  if (bytes.size() < kTcpHeaderSize) {
    LOG_DEBUG("velmoor::packets", "Got an invalid TCP header");
    return std::unexpected(make_error(ErrorKind::InvalidData, ErrorText::ShortTcpHeader));
  }
  const std::size_t header_length = (bytes[12] >> 4) * 4u;
  if (header_length < kTcpHeaderSize) {
    LOG_DEBUG("velmoor::packets", "Got an invalid TCP header");
    return std::unexpected(make_error(ErrorKind::InvalidData, ErrorText::TcpDataOffset));
  }
  TcpPacket segment;
  segment.source_port = load16(bytes, 0);
  segment.destination_port = load16(bytes, 2);
  segment.sequence_number = load32(bytes, 4);
  segment.acknowledgment_number = load32(bytes, 8);
  segment.header_length = static_cast<std::uint8_t>(header_length);
  segment.flags = TcpFlags::from_byte(bytes[13]);
  segment.window = load16(bytes, 14);
  segment.checksum = load16(bytes, 16);
  segment.urgent_pointer = load16(bytes, 18);
  if (header_length > kTcpHeaderSize && header_length <= bytes.size())
    segment.options.assign(bytes.begin() + kTcpHeaderSize, bytes.begin() + static_cast<long>(header_length));
  const ByteView payload = bytes.size() > header_length ? bytes.subspan(header_length) : ByteView{};
  return TcpSegmentView{std::move(segment), payload};
}

std::expected<TcpPacket, std::error_code> tcp_parse(ByteView bytes) {
  auto view = tcp_parse_view(bytes);
  if (!view) return std::unexpected(view.error());
  view->header.payload.assign(view->payload.begin(), view->payload.end());
  return std::move(view->header);
}

Bytes tcp_emit(const TcpPacket& segment) {
  Bytes out(kTcpHeaderSize + segment.options.size() + segment.payload.size());
  store16(out, 0, segment.source_port);
  store16(out, 2, segment.destination_port);
  store32(out, 4, segment.sequence_number);
  store32(out, 8, segment.acknowledgment_number);
  out[12] = static_cast<std::uint8_t>(segment.header_length / 4 << 4);
  out[13] = segment.flags.to_byte();
  store16(out, 14, segment.window);
  store16(out, 16, segment.checksum);
  store16(out, 18, segment.urgent_pointer);
  auto at = std::copy(segment.options.begin(), segment.options.end(), out.begin() + kTcpHeaderSize);
  std::copy(segment.payload.begin(), segment.payload.end(), at);
  return out;
}

void add_pseudo_header(ChecksumSum& sum, const IpAddress& source, const IpAddress& destination,
                       std::uint8_t protocol, std::uint32_t length) {
  if (source.index() != destination.index()) throw std::invalid_argument("addresses of different IP versions");
  std::visit([&](const auto& address) { sum.add(address); }, source);
  std::visit([&](const auto& address) { sum.add(address); }, destination);
  if (std::holds_alternative<Ipv4Address>(source)) {
    sum.add16(protocol);
    sum.add16(static_cast<std::uint16_t>(length));
  } else {
    sum.add32(length);
    sum.add16(protocol);
  }
}

std::uint16_t tcp_checksum(ByteView segment, const IpAddress& source, const IpAddress& destination) {
  ChecksumSum sum;
  add_pseudo_header(sum, source, destination, kProtocolTcp, static_cast<std::uint32_t>(segment.size()));
  if (segment.size() >= 18) {
    sum.add(segment.first(16));
    sum.add(segment.subspan(18));
  } else {
    sum.add(segment);
  }
  return sum.finish();
}

std::size_t tcp_header_length(ByteView options) { return kTcpHeaderSize + (options.size() + 3) / 4 * 4; }

void tcp_write_header(std::span<std::uint8_t> segment, const IpAddress& source, const IpAddress& destination,
                      std::uint16_t source_port, std::uint16_t destination_port, std::uint32_t sequence_number,
                      std::uint32_t acknowledgment_number, TcpFlags flags, std::uint16_t window, ByteView options) {
  if (options.size() > 40) throw std::invalid_argument("more than 40 TCP option bytes");
  const std::size_t header_length = tcp_header_length(options);
  const auto header = segment.first(header_length);
  store16(header, 0, source_port);
  store16(header, 2, destination_port);
  store32(header, 4, sequence_number);
  store32(header, 8, acknowledgment_number);
  header[12] = static_cast<std::uint8_t>(header_length / 4 << 4);
  header[13] = flags.to_byte();
  store16(header, 14, window);
  store16(header, 16, 0);
  store16(header, 18, 0);
  const auto at = std::copy(options.begin(), options.end(), header.begin() + kTcpHeaderSize);
  std::fill(at, header.end(), std::uint8_t{1});
  store16(header, 16, tcp_checksum(segment, source, destination));
}

Bytes tcp_create(const IpAddress& source, const IpAddress& destination, std::uint16_t source_port,
                 std::uint16_t destination_port, std::uint32_t sequence_number, std::uint32_t acknowledgment_number,
                 TcpFlags flags, std::uint16_t window, ByteView options, ByteView payload) {
  if (options.size() > 40) throw std::invalid_argument("more than 40 TCP option bytes");
  const std::size_t header_length = tcp_header_length(options);
  Bytes out(header_length + payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<long>(header_length));
  tcp_write_header(out, source, destination, source_port, destination_port, sequence_number, acknowledgment_number,
                   flags, window, options);
  return out;
}

std::optional<std::uint8_t> window_scale_option(ByteView options) {
  std::size_t i = 0;
  while (i < options.size()) {
    switch (options[i]) {
      case 0:
        return std::nullopt;
      case 1:
        ++i;
        break;
      case 3:
        if (i + 2 < options.size() && options[i + 1] == 3) return std::min<std::uint8_t>(options[i + 2], 14);
        return std::nullopt;
      default:
        if (i + 1 >= options.size() || options[i + 1] < 2) return std::nullopt;
        i += options[i + 1];
    }
  }
  return std::nullopt;
}

}  // namespace velmoor::packets
