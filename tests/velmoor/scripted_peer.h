// The far end of a stack's transport played by a test: it reads the stack's IPv4 packets off a socket and answers
// with segments it builds itself, blocking with deadlines on the test's own thread.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "velmoor/ip_input.h"
#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/tcp.h"
#include "velmoor/packets/udp.h"

namespace velmoor_test {

inline const velmoor::packets::Ipv4Address kStackIp{10, 7, 0, 1};
inline const velmoor::packets::Ipv4Address kPeerIp{10, 7, 0, 2};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd) : fd_(fd) {}
  ~ScriptedPeer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The next packet from the stack, or nullopt when none comes in time or the stream ended.
  std::optional<velmoor::IpPacket> next_packet(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto packet = input_.next_packet();
      if (!packet) throw std::runtime_error("the stack sent an unframeable packet");
      if (*packet) return std::move(**packet);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      auto room = input_.free_space();
      const auto n = ::read(fd_, room.data(), room.size());
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      input_.commit(static_cast<std::size_t>(n));
    }
  }

  std::optional<velmoor::packets::TcpPacket> next_segment(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    while (auto packet = next_packet(limit)) {
      if (packet->protocol != velmoor::packets::kProtocolTcp) continue;
      auto segment = velmoor::packets::tcp_parse(packet->payload);
      if (segment) return std::move(*segment);
    }
    return std::nullopt;
  }

  bool ended() const { return ended_; }

  void send_ip(std::uint8_t protocol, velmoor::packets::ByteView payload) {
    write_all(velmoor::packets::ipv4_create(kPeerIp, kStackIp, protocol, 64, payload));
  }

  // A segment from `port` to the stack's `stack_port`.
  void send(std::uint16_t port, std::uint16_t stack_port, std::uint32_t seq, std::uint32_t ack,
            velmoor::packets::TcpFlags flags, velmoor::packets::ByteView payload = {},
            velmoor::packets::ByteView options = {}) {
    write_all(segment(port, stack_port, seq, ack, flags, payload, options));
  }

  // The IP packet of such a segment, for a test that writes several in one go.
  static velmoor::packets::Bytes segment(std::uint16_t port, std::uint16_t stack_port, std::uint32_t seq,
                                         std::uint32_t ack, velmoor::packets::TcpFlags flags,
                                         velmoor::packets::ByteView payload = {},
                                         velmoor::packets::ByteView options = {}, std::uint16_t window = 0xFFFF) {
    return velmoor::packets::ipv4_create(
        kPeerIp, kStackIp, velmoor::packets::kProtocolTcp, 64,
        velmoor::packets::tcp_create(kPeerIp, kStackIp, port, stack_port, seq, ack, flags, window, options, payload));
  }

  void write_all(velmoor::packets::ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write to the stack failed");
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  velmoor::IpInput input_{velmoor::IpVersion::V4};
  bool ended_ = false;
};

}  // namespace velmoor_test
