// The far end of one connection for driving the TCP engine on a made-up clock: a small TCP that answers the
// engine's SYN, takes bytes in order only, echoes them back with go-back-N retransmission every 200 ms, and drops
// what fails its checksums, as any host does. Packets in and out are whole IPv4 packets.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/tcp.h"
#include "velmoor/tcp_engine.h"

namespace velmoor_test {

class EchoPeer {
 public:
  static constexpr std::size_t kSegment = 1000;
  static constexpr std::chrono::milliseconds kRetransmit{200};

  EchoPeer(velmoor::packets::Ipv4Address address, velmoor::packets::Ipv4Address engine, std::uint16_t port)
      : address_(address), engine_(engine), port_(port) {}

  // One packet from the engine.
  void receive(velmoor::packets::ByteView bytes) {
    namespace packets = velmoor::packets;
    const auto ip = packets::ipv4_parse(bytes);
    if (!ip || ip->total_length != bytes.size() || packets::internet_checksum(bytes.first(ip->header_length)) != 0 ||
        ip->protocol != packets::kProtocolTcp || ip->source != engine_ || ip->destination != address_ ||
        ip->payload.size() < packets::kTcpHeaderSize ||
        packets::tcp_checksum(ip->payload, engine_, address_) !=
            packets::load_be<std::uint16_t>(ip->payload, packets::tcp_field::kChecksum).value()) {
      ++discarded_;
      return;
    }
    const auto segment = packets::tcp_parse(ip->payload);
    if (!segment || segment->destination_port != port_) {
      ++discarded_;
      return;
    }
    if (segment->flags.syn) {
      // A SYN that comes again, resent or duplicated, is answered again but changes nothing.
      if (!engine_port_) {
        engine_port_ = segment->source_port;
        next_expected_ = segment->sequence_number + 1;
      }
      syn_ack_owed_ = !established_;
      return;
    }
    if (!engine_port_) return;
    if (segment->flags.ack && after(segment->acknowledgment_number, unacknowledged_) &&
        !after(segment->acknowledgment_number, next_to_send_)) {
      const std::uint32_t acknowledged = segment->acknowledgment_number - unacknowledged_;
      // The SYN-ACK's sequence number counts once; after it, every number is a byte of the echo.
      const std::uint32_t bytes = established_ ? acknowledged : acknowledged - 1;
      established_ = true;
      echo_.erase(echo_.begin(), echo_.begin() + bytes);
      echoed_ += bytes;
      unacknowledged_ = segment->acknowledgment_number;
      last_progress_ = now_;
    }
    window_ = segment->window;
    if (segment->payload.empty()) return;
    if (segment->sequence_number == next_expected_) {
      echo_.insert(echo_.end(), segment->payload.begin(), segment->payload.end());
      next_expected_ += static_cast<std::uint32_t>(segment->payload.size());
    }
    ack_owed_ = true;  // in order or not: a duplicate ACK tells the engine what is missing
  }

  // The packets due at `now`.
  std::vector<velmoor::packets::Bytes> service(velmoor::Instant now) {
    now_ = now;
    std::vector<velmoor::packets::Bytes> out;
    if (syn_ack_owed_) {
      out.push_back(packet(kInitialSequence, {.ack = true, .syn = true}, {}));
      syn_ack_owed_ = false;
    }
    if (!established_) return out;
    const std::uint32_t in_flight = next_to_send_ - unacknowledged_;
    if (in_flight > 0 && now - last_progress_ >= kRetransmit) {
      next_to_send_ = unacknowledged_;
      last_progress_ = now;
    }
    // A closed window is probed with one byte on the retransmission schedule.
    const std::size_t window = window_ == 0 && now - last_progress_ >= kRetransmit ? 1 : window_;
    for (;;) {
      const std::size_t offset = next_to_send_ - unacknowledged_;
      const std::size_t length = std::min({kSegment, echo_.size() - offset, window - std::min(window, offset)});
      if (length == 0) break;
      if (offset == 0) last_progress_ = now;
      const auto first = echo_.begin() + static_cast<std::ptrdiff_t>(offset);
      out.push_back(packet(next_to_send_, {.ack = true, .psh = true},
                           velmoor::packets::Bytes(first, first + static_cast<std::ptrdiff_t>(length))));
      next_to_send_ += static_cast<std::uint32_t>(length);
      ack_owed_ = false;
    }
    if (ack_owed_) out.push_back(packet(next_to_send_, {.ack = true}, {}));
    ack_owed_ = false;
    return out;
  }

  // Bytes echoed and acknowledged by the engine.
  std::uint64_t echoed() const { return echoed_; }
  // Packets dropped for a bad checksum or header.
  std::uint64_t discarded() const { return discarded_; }

 private:
  static constexpr std::uint32_t kInitialSequence = 0xFFFFF000;  // wraps during a run

  static bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

  velmoor::packets::Bytes packet(std::uint32_t sequence, velmoor::packets::TcpFlags flags,
                                 velmoor::packets::ByteView payload) const {
    namespace packets = velmoor::packets;
    return packets::ipv4_create(address_, engine_, packets::kProtocolTcp, 64,
                                packets::tcp_create(address_, engine_, port_, engine_port_, sequence, next_expected_,
                                                    flags, 0xFFFF, {}, payload));
  }

  velmoor::packets::Ipv4Address address_;
  velmoor::packets::Ipv4Address engine_;
  std::uint16_t port_;
  std::uint16_t engine_port_ = 0;
  std::uint32_t next_expected_ = 0;
  std::uint32_t unacknowledged_ = kInitialSequence;
  std::uint32_t next_to_send_ = kInitialSequence + 1;
  bool syn_ack_owed_ = false;
  bool ack_owed_ = false;
  bool established_ = false;
  std::uint16_t window_ = 0;
  velmoor::packets::Bytes echo_;  // received bytes from the first unacknowledged one on
  std::uint64_t echoed_ = 0;
  std::uint64_t discarded_ = 0;
  velmoor::Instant now_{};
  velmoor::Instant last_progress_{};
};

}  // namespace velmoor_test
