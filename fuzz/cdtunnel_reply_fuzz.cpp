// CDTunnel handshake reply bodies as a device sends them: JSON keys with their defaults, ranges and the endpoints.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorlet/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = quorlet::tunnel::parse_reply(std::span<const std::uint8_t>(data, size));
  if (!info) return 0;
  (void)quorlet::tunnel::debug(*info);
  if (auto endpoints = quorlet::tunnel::endpoints(*info); !endpoints) (void)endpoints.error().message();
  return 0;
}
