// Framing of the packet transport's byte stream: raw IP packets back to back, with no framing of their own, cut
// by the lengths in their headers. Bytes enter only through a completed read and leave only with a whole packet,
// so the buffer stays consistent whatever happens around it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "velmoor/packets/wire.h"

namespace velmoor {

// The protocol number (IPv4 protocol or IPv6 next header) and the payload of one packet. Addresses and the other
// header fields are not passed on.
struct IpPacket {
  std::uint8_t protocol = 0;
  packets::Bytes payload;

  bool operator==(const IpPacket&) const = default;
};

enum class IpVersion : std::uint8_t { V4, V6 };

class IpInput {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  // Every packet is framed by the version of the stack's host address; a packet of the other version is invalid.
  explicit IpInput(IpVersion version) : version_(version) {}

  // The next whole packet in the buffer; nullopt when more bytes are needed. A packet that cannot be framed fails
  // with InvalidData "invalid IPv4 packet" or "invalid IPv6 packet" and stays in the buffer. An IPv6 packet too
  // long for the buffer is invalid too.
  std::expected<std::optional<IpPacket>, std::error_code> next_packet();

  // Room for the next transport read: all the free part of the buffer.
  std::span<std::uint8_t> free_space();
  // Counts `n` bytes just read into free_space().
  void commit(std::size_t n) { end_ += n; }
  std::size_t buffered() const { return end_ - start_; }

 private:
  std::error_code invalid() const;

  IpVersion version_;
  std::array<std::uint8_t, kBufferSize> buffer_{};
  std::size_t start_ = 0;  // the filled bytes are [start_, end_)
  std::size_t end_ = 0;
};

}  // namespace velmoor
