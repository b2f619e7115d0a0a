#include "quorlet/services/afc/packet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.h"
#include "quorlet/services/afc/afc_error.h"

namespace quorlet::services::afc {
namespace {

constexpr std::string_view kPacketTarget = "quorlet::services::afc::packet";
constexpr std::string_view kAfcTarget = "quorlet::services::afc";

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const auto bytes = u64_le_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::array<std::uint8_t, 8> u64_le_bytes(std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::uint64_t read_u64_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

std::vector<std::uint8_t> afc_packet_to_bytes(const AfcPacket& packet) {
  std::vector<std::uint8_t> out;
  out.reserve(kAfcHeaderSize + packet.header_payload.size() + packet.payload.size());
  put_u64(out, packet.header.magic);
  put_u64(out, packet.header.entire_len);
  put_u64(out, packet.header.header_payload_len);
  put_u64(out, packet.header.packet_num);
  put_u64(out, static_cast<std::uint64_t>(packet.header.operation));
  out.insert(out.end(), packet.header_payload.begin(), packet.header_payload.end());
  out.insert(out.end(), packet.payload.begin(), packet.payload.end());
  return out;
}

AfcPacket make_afc_packet(std::uint64_t packet_num, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                          std::vector<std::uint8_t> payload) {
  AfcPacket packet;
  packet.header.magic = kAfcMagic;
  packet.header.header_payload_len = kAfcHeaderSize + header_payload.size();
  packet.header.entire_len = packet.header.header_payload_len + payload.size();
  packet.header.packet_num = packet_num;
  packet.header.operation = operation;
  packet.header_payload = std::move(header_payload);
  packet.payload = std::move(payload);
  return packet;
}

Result<AfcPacketHeader> parse_afc_reply_header(std::span<const std::uint8_t, kAfcHeaderSize> bytes) {
  const std::uint64_t magic = read_u64_le(bytes.subspan(0, 8));
  const std::uint64_t entire_len = read_u64_le(bytes.subspan(8, 8));
  const std::uint64_t header_payload_len = read_u64_le(bytes.subspan(16, 8));
  const std::uint64_t packet_num = read_u64_le(bytes.subspan(24, 8));
  const auto operation = reply_opcode_from_u64(read_u64_le(bytes.subspan(32, 8)));
  if (!operation) return std::unexpected(DeviceError::afc(AfcError::UnknownOpcode));
  if (magic != kAfcMagic) return std::unexpected(DeviceError::afc(AfcError::InvalidMagic));

  const AfcPacketHeader header{magic, entire_len, header_payload_len, packet_num, *operation};
  LOG_DEBUG(kPacketTarget, "afc header: {}", debug_string(header));

  if (header_payload_len < kAfcHeaderSize) {
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("AFC header_payload_len {} is shorter than the header", header_payload_len)));
  }
  if (entire_len < header_payload_len) {
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("AFC entire_len {} is shorter than header_payload_len {}", entire_len, header_payload_len)));
  }
  if (header_payload_len - kAfcHeaderSize > kMaxAfcHeaderPayload || entire_len - header_payload_len > kMaxAfcPayload) {
    return std::unexpected(DeviceError::unexpected_response(fmt::format(
        "AFC packet lengths too large (entire_len {}, header_payload_len {})", entire_len, header_payload_len)));
  }
  return header;
}

Result<AfcPacket> check_afc_reply(AfcPacket packet) {
  if (packet.header.operation != AfcOpcode::Status) return packet;
  if (packet.header_payload.size() < 8) {
    LOG_ERROR(kAfcTarget, "AFC returned error opcode, but not a code");
    return std::unexpected(DeviceError::unexpected_response("AFC error status response too short for error code"));
  }
  const std::uint64_t code = read_u64_le(packet.header_payload);
  if (code == 0) return packet;
  return std::unexpected(DeviceError::afc(afc_error_from_code(code)));
}

std::string debug_string(const AfcPacketHeader& header) {
  return fmt::format(
      "AfcPacketHeader {{ magic: {}, entire_len: {}, header_payload_len: {}, packet_num: {}, operation: {} }}",
      header.magic, header.entire_len, header.header_payload_len, header.packet_num, header.operation);
}

std::string debug_string(const AfcPacket& packet) {
  return fmt::format("AfcPacket {{ header: {}, header_payload: [{}], payload: [{}] }}", debug_string(packet.header),
                     fmt::join(packet.header_payload, ", "), fmt::join(packet.payload, ", "));
}

}  // namespace quorlet::services::afc
