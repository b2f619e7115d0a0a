// What a faulty link does to the IPv4 packets it carries: drops, duplicates, reorders and corrupts them at set
// rates, from a seeded random source, so that a failing run can be repeated.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "velmoor/packets/ipv4.h"
#include "velmoor/packets/tcp.h"

namespace velmoor_test {

struct Faults {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;  // a packet is held back and sent after the next one
  double corrupt = 0;  // one bit of the packet is flipped
  // Drops every packet that carries a TCP SYN.
  bool drop_syns = false;
  std::uint32_t seed = 1;
};

// The faults of one direction of a link; `stream` tells the directions' random sources apart.
class Shaper {
 public:
  Shaper(const Faults& faults, std::uint32_t stream) : faults_(faults), random_(faults.seed * 2 + stream) {}

  // Decides what happens to one packet; `emit` writes one.
  template <class Emit>
  void pass(std::vector<std::uint8_t> packet, std::atomic<std::uint64_t>& dropped, Emit emit) {
    if ((faults_.drop_syns && carries_syn(packet)) || chance(faults_.drop)) {
      ++dropped;
      return;
    }
    if (!packet.empty() && chance(faults_.corrupt)) {
      const auto bit = std::uniform_int_distribution<std::size_t>(0, packet.size() * 8 - 1)(random_);
      packet[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      ++corrupted_;
    }
    const bool twice = chance(faults_.duplicate);
    if (!held_ && chance(faults_.reorder)) {
      held_ = std::move(packet);
      return;
    }
    emit(packet);
    if (twice) emit(packet);
    if (held_) {
      emit(*held_);
      held_.reset();
    }
  }

  std::uint64_t corrupted() const { return corrupted_; }

 private:
  static bool carries_syn(const std::vector<std::uint8_t>& packet) {
    constexpr std::size_t kFlags = velmoor::packets::kIpv4HeaderSize + velmoor::packets::tcp_field::kFlags;
    return packet.size() > kFlags &&
           packet[velmoor::packets::ipv4_field::kProtocol] == velmoor::packets::kProtocolTcp &&
           velmoor::packets::TcpFlags::from_byte(packet[kFlags]).syn;
  }
  bool chance(double rate) { return rate > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < rate; }

  Faults faults_;
  std::mt19937 random_;
  std::optional<std::vector<std::uint8_t>> held_;
  std::uint64_t corrupted_ = 0;
};

}  // namespace velmoor_test
