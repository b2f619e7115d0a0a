// TCP segments: the parsed value, the builder with its pseudo-header checksum, and the window-scale option scan.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

#include "velmoor/packets/wire.h"

namespace velmoor::packets {

inline constexpr std::size_t kTcpHeaderSize = 20;
inline constexpr std::uint8_t kProtocolTcp = 6;

struct TcpFlags {
  bool urg = false;
  bool ack = false;
  bool psh = false;
  bool rst = false;
  bool syn = false;
  bool fin = false;

  // Byte 13 of the header; its two top bits are ignored.
  static TcpFlags from_byte(std::uint8_t byte);
  std::uint8_t to_byte() const;
  bool operator==(const TcpFlags&) const = default;
};

struct TcpPacket {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t acknowledgment_number = 0;
  std::uint8_t header_length = 20;  // in bytes
  TcpFlags flags;
  std::uint16_t window = 0;  // unscaled
  std::uint16_t checksum = 0;  // as received
  std::uint16_t urgent_pointer = 0;
  Bytes options;
  Bytes payload;

  bool operator==(const TcpPacket&) const = default;
};

// A received segment's header fields and options, and where its payload lies in the bytes parsed (which must
// outlive it), so that data reaches the receive buffer without an intermediate copy.
struct TcpSegmentView {
  TcpPacket header;  // its payload stays empty
  ByteView payload;
};

// As tcp_parse, with the payload left in place.
std::expected<TcpSegmentView, std::error_code> tcp_parse_view(ByteView bytes);
// Fails with InvalidData "Not enough bytes for TCP header" below 20 bytes, and with InvalidData "TCP data offset
// inside the fixed header" when the data offset is below 5 (its payload would start inside the header). A header
// length beyond the segment gives no options and an empty payload. The checksum is not verified.
std::expected<TcpPacket, std::error_code> tcp_parse(ByteView bytes);
// Writes every field as held (the checksum too): the inverse of tcp_parse for a well-formed segment.
Bytes tcp_emit(const TcpPacket& segment);

// The header length of a segment with these options: 20 and the options padded to whole words.
std::size_t tcp_header_length(ByteView options);
// Writes the header into the front of `segment` (header and payload, the payload already in place after
// tcp_header_length(options) bytes) and the checksum over all of it; the same conditions as tcp_create.
void tcp_write_header(std::span<std::uint8_t> segment, const IpAddress& source, const IpAddress& destination,
                      std::uint16_t source_port, std::uint16_t destination_port, std::uint32_t sequence_number,
                      std::uint32_t acknowledgment_number, TcpFlags flags, std::uint16_t window, ByteView options);
// The segment with its options padded by NOPs to whole words and its checksum filled in. The addresses must be of
// one version and the options at most 40 bytes (std::invalid_argument otherwise).
Bytes tcp_create(const IpAddress& source, const IpAddress& destination, std::uint16_t source_port,
                 std::uint16_t destination_port, std::uint32_t sequence_number, std::uint32_t acknowledgment_number,
                 TcpFlags flags, std::uint16_t window, ByteView options, ByteView payload);
// Over the pseudo header and the segment, with the segment's checksum field taken as 0.
std::uint16_t tcp_checksum(ByteView segment, const IpAddress& source, const IpAddress& destination);

// The peer's window-scale shift (at most 14), or none.
std::optional<std::uint8_t> window_scale_option(ByteView options);

// The pseudo header of either IP version (std::invalid_argument for mixed versions).
void add_pseudo_header(ChecksumSum& sum, const IpAddress& source, const IpAddress& destination,
                       std::uint8_t protocol, std::uint32_t length);

}  // namespace velmoor::packets
