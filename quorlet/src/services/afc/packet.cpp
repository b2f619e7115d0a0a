/*
 * Converts AFC packets to and from bytes and judges replies. Outgoing packets are filled in by
 * make_afc_packet and flattened by afc_packet_to_bytes. For a reply, parse_afc_reply_header must
 * accept the header before its lengths are used to read the rest, and check_afc_reply then turns
 * an error status into a DeviceError.
 */
#include "quorlet/services/afc/packet.h"

#include <fmt/format.h>

#include "byte_list.h"
#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/log/log.h"
#include "quorlet/services/afc/afc_error.h"

namespace quorlet::services::afc {
namespace {

constexpr std::string_view kLogTarget = "quorlet::services::afc::packet";
constexpr std::string_view kAfcLogTarget = "quorlet::services::afc";

}  // namespace

std::vector<std::uint8_t> afc_packet_to_bytes(const AfcPacket& packet) {
  std::vector<std::uint8_t> out;
  out.reserve(kAfcHeaderSize + packet.header_payload.size() + packet.payload.size());
  // Five 8-byte fields make the 40-byte header, in the order that parse_afc_reply_header reads at
  // offsets 0, 8, 16, 24 and 32. The lengths are written as they stand, so they must already match
  // the two vectors.
  for (const std::uint64_t field : {packet.header.magic, packet.header.entire_len, packet.header.header_payload_len,
                                    packet.header.packet_num, static_cast<std::uint64_t>(packet.header.operation)}) {
    platform::bytes::append_le<std::uint64_t>(out, field);
  }
  out.insert(out.end(), packet.header_payload.begin(), packet.header_payload.end());
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

AfcPacket make_afc_packet(std::uint64_t packet_num, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                          std::vector<std::uint8_t> payload) {
  AfcPacket packet;
  packet.header.magic = kAfcMagic;
  // Both lengths are taken before the vectors are moved from below. With 12 bytes of header
  // payload and 100 of payload they are 52 and 152.
  packet.header.header_payload_len = kAfcHeaderSize + header_payload.size();
  packet.header.entire_len = packet.header.header_payload_len + payload.size();
  packet.header.packet_num = packet_num;
  packet.header.operation = operation;
  packet.header_payload = std::move(header_payload);
  packet.payload = std::move(payload);
  return packet;
}

Result<AfcPacketHeader> parse_afc_reply_header(std::span<const std::uint8_t, kAfcHeaderSize> bytes) {
  using platform::bytes::load_le;
  const std::uint64_t magic = load_le<std::uint64_t, 0>(bytes);
  const std::uint64_t entire_len = load_le<std::uint64_t, 8>(bytes);
  const std::uint64_t header_payload_len = load_le<std::uint64_t, 16>(bytes);
  const std::uint64_t packet_num = load_le<std::uint64_t, 24>(bytes);
  const auto operation = reply_opcode_from_u64(load_le<std::uint64_t, 32>(bytes));
  // Tested before the magic, so a header wrong in both is reported as UnknownOpcode.
  if (!operation) return std::unexpected(DeviceError::afc(AfcError::UnknownOpcode));
  if (magic != kAfcMagic) return std::unexpected(DeviceError::afc(AfcError::InvalidMagic));

  const AfcPacketHeader header{magic, entire_len, header_payload_len, packet_num, *operation};
  LOG_DEBUG(kLogTarget, "afc header: {}", debug_string(header));

  // This test and the next keep the unsigned subtractions from wrapping, both in the limit test
  // below and in read_packet. A header_payload_len of 30 would otherwise turn 30 - 40 into a
  // number near 2^64.
  if (header_payload_len < kAfcHeaderSize) {
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("AFC header_payload_len {} is shorter than the header", header_payload_len)));
  }
  if (entire_len < header_payload_len) {
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("AFC entire_len {} is shorter than header_payload_len {}", entire_len, header_payload_len)));
  }
  // Limits each part by itself, which bounds how much read_packet will ask the connection for.
  if (header_payload_len - kAfcHeaderSize > kMaxAfcHeaderPayload || entire_len - header_payload_len > kMaxAfcPayload) {
    return std::unexpected(DeviceError::unexpected_response(fmt::format(
        "AFC packet lengths too large (entire_len {}, header_payload_len {})", entire_len, header_payload_len)));
  }
  return header;
}

// Replies other than Status pass through untouched, so a caller that needs a certain opcode must
// check for it, as AfcClient::open does.
Result<AfcPacket> check_afc_reply(AfcPacket packet) {
  if (packet.header.operation != AfcOpcode::Status) return packet;
  // The code is the first 8 bytes of the header payload, little-endian. With only 4 bytes there is
  // no code, and the reply is refused rather than taken as success.
  const auto code = platform::bytes::load_le<std::uint64_t>(packet.header_payload, 0);
  if (!code) {
    LOG_ERROR(kAfcLogTarget, "AFC returned error opcode, but not a code");
    return std::unexpected(DeviceError::unexpected_response("AFC error status response too short for error code"));
  }
  // Status also reports success, with code 0; the packet is then returned like any other reply.
  if (*code == 0) return packet;
  return std::unexpected(DeviceError::afc(afc_error_from_code(*code)));
}

std::string debug_string(const AfcPacketHeader& header) {
  // Doubled braces are how fmt prints a single one.
  return fmt::format(
      "AfcPacketHeader {{ magic: {}, entire_len: {}, header_payload_len: {}, packet_num: {}, operation: {} }}",
      header.magic, header.entire_len, header.header_payload_len, header.packet_num, header.operation);
}

std::string debug_string(const AfcPacket& packet) {
  // Writes out both payloads through byte_list, so the text grows with the packet.
  return fmt::format("AfcPacket {{ header: {}, header_payload: {}, payload: {} }}", debug_string(packet.header),
                     byte_list(packet.header_payload), byte_list(packet.payload));
}

}  // namespace quorlet::services::afc
