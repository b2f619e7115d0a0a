/*
 * Cuts a run of received bytes into IP packets of one version. Bytes are read into the space that
 * free_space offers, and next_packet then takes packets off the front. The unparsed bytes lie
 * between start_ and end_.
 */
#include "velmoor/ip_input.h"

#include <cstring>

#include "velmoor/error.h"
#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/ipv6.h"

namespace velmoor {

std::error_code IpInput::invalid() const {
  return make_error(ErrorKind::InvalidData,
                    version_ == IpVersion::V4 ? ErrorText::InvalidIpv4Packet : ErrorText::InvalidIpv6Packet);
}

// An empty result asks for more bytes. An error leaves start_ in place, so another call meets the
// same bytes.
std::expected<std::optional<IpPacket>, std::error_code> IpInput::next_packet() {
  const packets::ByteView filled(buffer_.data() + start_, end_ - start_);
  const bool v4 = version_ == IpVersion::V4;
  if (filled.size() < (v4 ? packets::kIpv4HeaderSize : packets::kIpv6HeaderSize)) return std::nullopt;
  const auto length = v4 ? packets::ipv4_packet_length(filled) : packets::ipv6_packet_length(filled);
  // A packet larger than the buffer could never become complete, so it is refused rather than
  // waited for.
  if (!length || *length > kBufferSize) return std::unexpected(invalid());
  if (filled.size() < *length) return std::nullopt;
  const auto bytes = filled.first(*length);
  std::optional<IpPacket> packet;
  if (v4) {
    if (auto parsed = packets::ipv4_parse(bytes)) packet = IpPacket{parsed->protocol, std::move(parsed->payload)};
  } else if (auto parsed = packets::ipv6_parse(bytes)) {
    packet = IpPacket{parsed->next_header, std::move(parsed->payload)};
  }
  if (!packet) return std::unexpected(invalid());
  start_ += *length;
  return packet;
}

std::span<std::uint8_t> IpInput::free_space() {
  // The filled bytes move to the front once per read rather than once per packet.
  if (start_ > 0) {
    // The two ranges may overlap, which memcpy does not allow.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buffer_.data() + end_, kBufferSize - end_};
}

}  // namespace velmoor
