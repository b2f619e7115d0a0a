// TCP segments: the field offsets, the parsed value, the builder with its pseudo-header checksum, and the options
// the stack reads and writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>
#include <vector>

#include "velmoor/packets/wire.h"

namespace velmoor::packets {

inline constexpr std::size_t kTcpHeaderSize = 20;
inline constexpr std::uint8_t kProtocolTcp = 6;

// Where the fields of the fixed header begin.
namespace tcp_field {
inline constexpr std::size_t kSourcePort = 0;
inline constexpr std::size_t kDestinationPort = 2;
inline constexpr std::size_t kSequenceNumber = 4;
inline constexpr std::size_t kAcknowledgmentNumber = 8;
inline constexpr std::size_t kDataOffset = 12;  // the header length in 32-bit words, in the high nibble
inline constexpr std::size_t kFlags = 13;
inline constexpr std::size_t kWindow = 14;
inline constexpr std::size_t kChecksum = 16;
inline constexpr std::size_t kUrgentPointer = 18;
}  // namespace tcp_field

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
  std::uint16_t window = 0;    // unscaled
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
// tcp_header_length(options) bytes) and the checksum over all of it, taking the payload's part from
// `payload_sum`, made as the payload was put in place (none for a segment without payload); the same conditions
// as tcp_create.
void tcp_write_header(std::span<std::uint8_t> segment, const IpAddress& source, const IpAddress& destination,
                      std::uint16_t source_port, std::uint16_t destination_port, std::uint32_t sequence_number,
                      std::uint32_t acknowledgment_number, TcpFlags flags, std::uint16_t window, ByteView options,
                      const ChecksumSum& payload_sum = {});
// The segment with its options padded by NOPs to whole words and its checksum filled in. The addresses must be of
// one version and the options at most 40 bytes (std::invalid_argument otherwise).
Bytes tcp_create(const IpAddress& source, const IpAddress& destination, std::uint16_t source_port,
                 std::uint16_t destination_port, std::uint32_t sequence_number, std::uint32_t acknowledgment_number,
                 TcpFlags flags, std::uint16_t window, ByteView options, ByteView payload);
// Over the pseudo header and the segment, with the segment's checksum field taken as 0.
std::uint16_t tcp_checksum(ByteView segment, const IpAddress& source, const IpAddress& destination);

// A range of sequence numbers received ahead of a gap, `end` being the one after its last byte.
struct SackBlock {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool operator==(const SackBlock&) const = default;
};

// The options the stack understands; others are skipped when read.
struct TcpOptions {
  std::optional<std::uint16_t> mss{};
  std::optional<std::uint8_t> window_scale{};  // the shift; at most 14 when read
  bool sack_permitted = false;
  std::vector<SackBlock> sack{};  // at most 4

  bool operator==(const TcpOptions&) const = default;
};

// The options of a segment. An end-of-list option ends the scan, and so does an option whose length is below 2 or
// runs past the bytes, or a window-scale option of another length than 3: what came before is kept. Other known
// options of the wrong length are skipped like unknown ones. The first of an option that comes twice counts.
TcpOptions tcp_options_parse(ByteView options);
// Each option given, in the order of the fields, aligned to whole words by NOPs before it: at most 40 bytes
// (std::invalid_argument beyond).
Bytes tcp_options_emit(const TcpOptions& options);

// The pseudo header of either IP version (std::invalid_argument for mixed versions).
void add_pseudo_header(ChecksumSum& sum, const IpAddress& source, const IpAddress& destination, std::uint8_t protocol,
                       std::uint32_t length);

}  // namespace velmoor::packets
