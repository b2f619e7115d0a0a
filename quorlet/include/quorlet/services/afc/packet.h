// AFC packets: a 40-byte little-endian header, a header payload and a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quorlet/error.h"
#include "quorlet/services/afc/afc_opcode.h"

namespace quorlet::services::afc {

// "CFA6LPAA" read as a little-endian 64-bit number.
inline constexpr std::uint64_t kAfcMagic = 0x4141504C36414643ull;
inline constexpr std::size_t kAfcHeaderSize = 40;
// Replies we read carry a status code, a descriptor or a short directory/info record in the header payload, and
// file data in the payload. Larger announcements are refused before anything is allocated.
inline constexpr std::uint64_t kMaxAfcHeaderPayload = 1024 * 1024;
inline constexpr std::uint64_t kMaxAfcPayload = 16 * 1024 * 1024;

struct AfcPacketHeader {
  std::uint64_t magic = kAfcMagic;
  std::uint64_t entire_len = 0;
  std::uint64_t header_payload_len = 0;
  std::uint64_t packet_num = 0;
  AfcOpcode operation = AfcOpcode::Status;
};

struct AfcPacket {
  AfcPacketHeader header;
  std::vector<std::uint8_t> header_payload;
  std::vector<std::uint8_t> payload;
};

// The packet in wire order, one buffer. The header fields are written as they stand.
std::vector<std::uint8_t> afc_packet_to_bytes(const AfcPacket& packet);

// A request packet with its lengths filled in from the two payloads.
AfcPacket make_afc_packet(std::uint64_t packet_num, AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                          std::vector<std::uint8_t> payload);

// Checks the 40 header bytes of a reply, in the order the reply is judged: operation, magic, lengths and their
// bounds. On success the lengths are safe to read.
Result<AfcPacketHeader> parse_afc_reply_header(std::span<const std::uint8_t, kAfcHeaderSize> bytes);

// What a complete reply means: a Status packet with code 0 and every non-Status packet are returned as they are;
// a Status packet with another code becomes the AfcError of that code.
Result<AfcPacket> check_afc_reply(AfcPacket packet);

// Debug forms naming the fields in order; byte fields as lists of numbers, of the first 64 bytes and the count when
// there are more.
std::string debug_string(const AfcPacketHeader& header);
std::string debug_string(const AfcPacket& packet);

}  // namespace quorlet::services::afc
