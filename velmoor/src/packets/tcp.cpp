/*
 * Converts TCP segments and their options between wire bytes and fields, and computes the checksum
 * over the pseudo-header. Incoming bytes are parsed into a header with a view of the payload, or
 * into a packet that owns a copy. Outgoing segments are laid out with the payload first, summed as
 * it is copied, and then the header, whose checksum joins that sum with its own. Options are read
 * leniently, keeping what was understood, but written strictly, throwing when they do not fit.
 */
#include "velmoor/packets/tcp.h"

#include <algorithm>
#include <stdexcept>

#include "platform/core/error_of.h"
#include "platform/log/log.h"
#include "velmoor/error.h"

namespace velmoor::packets {
namespace {

namespace f = tcp_field;

// Option kinds and the lengths the stack knows them by.
constexpr std::uint8_t kEndOfList = 0;
// Also serves as the filler that aligns options to 4 bytes.
constexpr std::uint8_t kNoOperation = 1;
constexpr std::uint8_t kMss = 2;
constexpr std::uint8_t kMssLength = 4;
constexpr std::uint8_t kWindowScale = 3;
constexpr std::uint8_t kWindowScaleLength = 3;
// The largest shift TCP allows; larger values from a peer are lowered to it.
constexpr std::uint8_t kMaxWindowScale = 14;
constexpr std::uint8_t kSackPermitted = 4;
constexpr std::uint8_t kSackPermittedLength = 2;
constexpr std::uint8_t kSack = 5;
// A block is two 32-bit sequence numbers, its begin and its end.
constexpr std::size_t kSackBlockSize = 8;
constexpr std::size_t kMaxSackBlocks = 4;
// The data offset is a 4-bit count of words, so a header ends at 60 bytes, of which 20 are fixed.
constexpr std::size_t kMaxOptionBytes = 40;

}  // namespace

// Only the low six bits are kept, so a byte with either of the top two set does not come back the
// same from to_byte.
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

// The payload in the result points into the given bytes, which must outlive it, while the options
// are copied. The checksum is stored but not verified here.
std::expected<TcpSegmentView, std::error_code> tcp_parse_view(ByteView bytes) {
  if (bytes.size() < kTcpHeaderSize) {
    LOG_DEBUG("velmoor::packets", "Got an invalid TCP header");
    return std::unexpected(make_error(ErrorKind::InvalidData, ErrorText::ShortTcpHeader));
  }
  // The high nibble counts 4-byte words: 0x50 gives 5, hence 20 bytes.
  const std::size_t header_length = (bytes[f::kDataOffset] >> 4) * 4u;
  if (header_length < kTcpHeaderSize) {
    LOG_DEBUG("velmoor::packets", "Got an invalid TCP header");
    return std::unexpected(make_error(ErrorKind::InvalidData, ErrorText::TcpDataOffset));
  }
  TcpPacket segment;
  segment.source_port = load_be<std::uint16_t>(bytes, f::kSourcePort).value();
  segment.destination_port = load_be<std::uint16_t>(bytes, f::kDestinationPort).value();
  segment.sequence_number = load_be<std::uint32_t>(bytes, f::kSequenceNumber).value();
  segment.acknowledgment_number = load_be<std::uint32_t>(bytes, f::kAcknowledgmentNumber).value();
  segment.header_length = static_cast<std::uint8_t>(header_length);
  segment.flags = TcpFlags::from_byte(bytes[f::kFlags]);
  segment.window = load_be<std::uint16_t>(bytes, f::kWindow).value();
  segment.checksum = load_be<std::uint16_t>(bytes, f::kChecksum).value();
  segment.urgent_pointer = load_be<std::uint16_t>(bytes, f::kUrgentPointer).value();
  if (header_length > kTcpHeaderSize && header_length <= bytes.size())
    segment.options.assign(bytes.begin() + kTcpHeaderSize, bytes.begin() + static_cast<long>(header_length));
  const ByteView payload = bytes.size() > header_length ? bytes.subspan(header_length) : ByteView{};
  return TcpSegmentView{std::move(segment), payload};
}

std::expected<TcpPacket, std::error_code> tcp_parse(ByteView bytes) {
  auto view = tcp_parse_view(bytes);
  if (!view) return platform::core::error_of(view);
  // Copying the payload frees the packet from the lifetime of the input bytes.
  view->header.payload.assign(view->payload.begin(), view->payload.end());
  return std::move(view->header);
}

// Header length and checksum go out as stored, so they must already agree with the options,
// payload and addresses.
Bytes tcp_emit(const TcpPacket& segment) {
  Bytes out(kTcpHeaderSize + segment.options.size() + segment.payload.size());
  store_be<std::uint16_t>(out, f::kSourcePort, segment.source_port);
  store_be<std::uint16_t>(out, f::kDestinationPort, segment.destination_port);
  store_be<std::uint32_t>(out, f::kSequenceNumber, segment.sequence_number);
  store_be<std::uint32_t>(out, f::kAcknowledgmentNumber, segment.acknowledgment_number);
  // Dividing by 4 and shifting puts the word count in the high nibble: 24 bytes become 6, written
  // as 0x60.
  out[f::kDataOffset] = static_cast<std::uint8_t>(segment.header_length / 4 << 4);
  out[f::kFlags] = segment.flags.to_byte();
  store_be<std::uint16_t>(out, f::kWindow, segment.window);
  store_be<std::uint16_t>(out, f::kChecksum, segment.checksum);
  store_be<std::uint16_t>(out, f::kUrgentPointer, segment.urgent_pointer);
  auto at = std::copy(segment.options.begin(), segment.options.end(), out.begin() + kTcpHeaderSize);
  std::copy(segment.payload.begin(), segment.payload.end(), at);
  return out;
}

// Adds the fields that TCP covers but does not carry. The sum runs over 16-bit words, so the order
// in which whole fields are added does not change it.
void add_pseudo_header(ChecksumSum& sum, const IpAddress& source, const IpAddress& destination, std::uint8_t protocol,
                       std::uint32_t length) {
  // The two versions lay out the pseudo-header differently, so a mixed pair has no valid sum.
  if (source.index() != destination.index()) throw std::invalid_argument("addresses of different IP versions");
  std::visit([&](const auto& address) { sum.add(address); }, source);
  std::visit([&](const auto& address) { sum.add(address); }, destination);
  if (std::holds_alternative<Ipv4Address>(source)) {
    sum.add16(protocol);
    // The length is 16 bits wide for IPv4 and 32 bits for IPv6.
    sum.add16(static_cast<std::uint16_t>(length));
  } else {
    sum.add32(length);
    sum.add16(protocol);
  }
}

// Leaves out the checksum field as if it were zero, so the result can be compared with the one a
// received segment carries. Both parts start at even offsets, which keeps the 16-bit words paired
// as on the wire.
std::uint16_t tcp_checksum(ByteView segment, const IpAddress& source, const IpAddress& destination) {
  ChecksumSum sum;
  add_pseudo_header(sum, source, destination, kProtocolTcp, static_cast<std::uint32_t>(segment.size()));
  if (segment.size() >= f::kChecksum + 2) {
    sum.add(segment.first(f::kChecksum));
    sum.add(segment.subspan(f::kChecksum + 2));
  } else {
    sum.add(segment);
  }
  return sum.finish();
}

// Rounds the options up to whole words, as the data offset cannot express less: 10 option bytes
// take 12, for a header of 32.
std::size_t tcp_header_length(ByteView options) { return kTcpHeaderSize + (options.size() + 3) / 4 * 4; }

// The segment spans header and payload, and its full size goes into the pseudo-header. payload_sum
// must cover exactly the bytes after the header, since they are not read here.
void tcp_write_header(std::span<std::uint8_t> segment, const IpAddress& source, const IpAddress& destination,
                      std::uint16_t source_port, std::uint16_t destination_port, std::uint32_t sequence_number,
                      std::uint32_t acknowledgment_number, TcpFlags flags, std::uint16_t window, ByteView options,
                      const ChecksumSum& payload_sum) {
  // With 44 option bytes the header would be 16 words, which does not fit in the 4-bit field and
  // would be written as 0.
  if (options.size() > kMaxOptionBytes) throw std::invalid_argument("more than 40 TCP option bytes");
  const std::size_t header_length = tcp_header_length(options);
  const auto header = segment.first(header_length);
  store_be<std::uint16_t>(header, f::kSourcePort, source_port);
  store_be<std::uint16_t>(header, f::kDestinationPort, destination_port);
  store_be<std::uint32_t>(header, f::kSequenceNumber, sequence_number);
  store_be<std::uint32_t>(header, f::kAcknowledgmentNumber, acknowledgment_number);
  header[f::kDataOffset] = static_cast<std::uint8_t>(header_length / 4 << 4);
  header[f::kFlags] = flags.to_byte();
  store_be<std::uint16_t>(header, f::kWindow, window);
  // The header is not cleared beforehand, so an old value here would be counted into the new
  // checksum.
  store_be<std::uint16_t>(header, f::kChecksum, 0);
  store_be<std::uint16_t>(header, f::kUrgentPointer, 0);
  const auto at = std::copy(options.begin(), options.end(), header.begin() + kTcpHeaderSize);
  // Fills the padding up to the whole word before the header is summed, as those bytes count too.
  std::fill(at, header.end(), kNoOperation);
  ChecksumSum sum;
  add_pseudo_header(sum, source, destination, kProtocolTcp, static_cast<std::uint32_t>(segment.size()));
  sum.add(header);
  // The header length is a multiple of 4, so the payload starts on an even offset and its separate
  // sum can be added directly.
  sum.add(payload_sum);
  store_be<std::uint16_t>(header, f::kChecksum, sum.finish());
}

Bytes tcp_create(const IpAddress& source, const IpAddress& destination, std::uint16_t source_port,
                 std::uint16_t destination_port, std::uint32_t sequence_number, std::uint32_t acknowledgment_number,
                 TcpFlags flags, std::uint16_t window, ByteView options, ByteView payload) {
  // Checked before the buffer is sized, although the header writer checks it again.
  if (options.size() > kMaxOptionBytes) throw std::invalid_argument("more than 40 TCP option bytes");
  const std::size_t header_length = tcp_header_length(options);
  Bytes out(header_length + payload.size());
  ChecksumSum payload_sum;
  // Copies and sums in one pass; the header must wait for it, because its checksum needs this sum.
  payload_sum.add_copy(payload, std::span(out).subspan(header_length));
  tcp_write_header(out, source, destination, source_port, destination_port, sequence_number, acknowledgment_number,
                   flags, window, options, payload_sum);
  return out;
}

// Malformed input is no error: parsing stops there and returns what was read so far. For MSS,
// window scale and SACK the first accepted option wins over later ones.
TcpOptions tcp_options_parse(ByteView options) {
  TcpOptions parsed;
  for (std::size_t i = 0; i < options.size();) {
    const std::uint8_t kind = options[i];
    if (kind == kEndOfList) break;
    if (kind == kNoOperation) {
      ++i;
      continue;
    }
    // An option other than the two single-byte kinds needs a length byte.
    if (i + 1 >= options.size()) break;
    const std::size_t length = options[i + 1];
    // The length counts the kind and length bytes themselves, so less than 2 is malformed, and 0
    // would keep the loop on the same spot forever.
    if (length < 2 || i + length > options.size()) break;
    const ByteView value = options.subspan(i + 2, length - 2);
    switch (kind) {
      case kMss:
        if (length == kMssLength && !parsed.mss) parsed.mss = load_be<std::uint16_t>(value, 0).value();
        break;
      case kWindowScale:
        // A wrong length here ends parsing altogether, whereas for the other kinds only that
        // option is skipped.
        if (length != kWindowScaleLength) return parsed;
        if (!parsed.window_scale) parsed.window_scale = std::min(value[0], kMaxWindowScale);
        break;
      case kSackPermitted:
        if (length == kSackPermittedLength) parsed.sack_permitted = true;
        break;
      case kSack: {
        const std::size_t blocks = value.size() / kSackBlockSize;
        // A length of 18 leaves 16 value bytes, hence 2 blocks. Anything but 1 to 4 whole blocks
        // is ignored; the break leaves only the switch, so the loop still steps over the option.
        if (value.size() % kSackBlockSize != 0 || blocks == 0 || blocks > kMaxSackBlocks || !parsed.sack.empty()) break;
        for (std::size_t at = 0; at < value.size(); at += kSackBlockSize)
          parsed.sack.push_back(
              {load_be<std::uint32_t>(value, at).value(), load_be<std::uint32_t>(value, at + 4).value()});
        break;
      }
      default: break;
    }
    i += length;
  }
  return parsed;
}

// Leading no-operations bring each option to a multiple of 4 bytes: 4 for MSS, 1 + 3 for window
// scale, 2 + 2 for SACK permitted, and 4 plus 8 per block for SACK.
Bytes tcp_options_emit(const TcpOptions& options) {
  if (options.sack.size() > kMaxSackBlocks) throw std::invalid_argument("more than 4 SACK blocks");
  Bytes out;
  if (options.mss) {
    out.insert(out.end(), {kMss, kMssLength});
    platform::bytes::append_be<std::uint16_t>(out, *options.mss);
  }
  if (options.window_scale)
    out.insert(out.end(), {kNoOperation, kWindowScale, kWindowScaleLength, *options.window_scale});
  if (options.sack_permitted) out.insert(out.end(), {kNoOperation, kNoOperation, kSackPermitted, kSackPermittedLength});
  if (!options.sack.empty()) {
    out.insert(out.end(), {kNoOperation, kNoOperation, kSack,
                           static_cast<std::uint8_t>(2 + kSackBlockSize * options.sack.size())});
    for (const auto& block : options.sack) {
      platform::bytes::append_be<std::uint32_t>(out, block.begin);
      platform::bytes::append_be<std::uint32_t>(out, block.end);
    }
  }
  // The total can exceed the limit even with an allowed block count: all options with 3 blocks
  // make exactly 40 bytes, with 4 they make 48 and throw.
  if (out.size() > kMaxOptionBytes) throw std::invalid_argument("more than 40 TCP option bytes");
  return out;
}

}  // namespace velmoor::packets
