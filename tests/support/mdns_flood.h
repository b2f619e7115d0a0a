// A host on a test's own link that announces manual-pairing instances in raw multicast-DNS responses, as fast or as
// many as a test or benchmark wants: what any machine on a local network can send.
#pragma once

#include <cstdint>
#include <vector>

#include "support/netns.h"

namespace testsupport {

// A response with the PTR, SRV and TXT records of instances "flood<first>" to "flood<first + count - 1>" of the
// manual-pairing type (TXT name "Flood <i> <serial>"), all with `ttl` (0: their goodbyes), on host "flood.local"
// at the IPv4 `address` (host byte order).
std::vector<std::uint8_t> flood_announcement(std::uint32_t first, std::uint32_t count, std::uint32_t ttl,
                                             std::uint32_t address, std::uint32_t serial);

// A socket on port 5353 of the device end of `net`, sending to the multicast-DNS group on that link.
class MdnsFlood {
 public:
  explicit MdnsFlood(const NetnsPair& net);  // throws std::runtime_error when the socket cannot be made
  ~MdnsFlood();
  MdnsFlood(const MdnsFlood&) = delete;
  MdnsFlood& operator=(const MdnsFlood&) = delete;

  // Waits while the link's queue is full; throws std::system_error when the packet cannot be sent otherwise.
  void send(const std::vector<std::uint8_t>& packet) const;
  std::uint32_t address() const { return address_; }  // the device end's, in host byte order

 private:
  int fd_ = -1;
  std::uint32_t address_ = 0;
};

}  // namespace testsupport
