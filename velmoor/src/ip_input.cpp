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

std::expected<std::optional<IpPacket>, std::error_code> IpInput::next_packet() {
  const packets::ByteView filled(buffer_.data() + start_, end_ - start_);
  if (version_ == IpVersion::V4) {
    if (filled.size() < packets::kIpv4HeaderSize) return std::nullopt;
    const auto view = packets::Ipv4View::check(filled);
    if (!view || view->total_length() < view->header_length()) return std::unexpected(invalid());
    if (filled.size() < view->total_length()) return std::nullopt;
    auto packet = packets::ipv4_parse(filled.first(view->total_length()));
    if (!packet) return std::unexpected(invalid());
    start_ += view->total_length();
    return IpPacket{packet->protocol, std::move(packet->payload)};
  }
  auto outcome = packets::ipv6_parse(filled);
  if (std::holds_alternative<packets::Ipv6Invalid>(outcome)) return std::unexpected(invalid());
  if (std::holds_alternative<packets::Ipv6Incomplete>(outcome)) {
    if (filled.size() >= packets::kIpv6HeaderSize &&
        packets::kIpv6HeaderSize + packets::load16(filled, 4) > kBufferSize)
      return std::unexpected(invalid());
    return std::nullopt;
  }
  auto& packet = std::get<packets::Ipv6Packet>(outcome);
  start_ += packet.consumed;
  return IpPacket{packet.next_header, std::move(packet.payload)};
}

std::span<std::uint8_t> IpInput::free_space() {
  // The filled bytes move to the front once per read rather than once per packet.
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buffer_.data() + end_, kBufferSize - end_};
}

}  // namespace velmoor
