// AfcClient: the AFC file service on one connection (the one house_arrest vends for an app's Documents folder).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio.hpp>

#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/services/afc/packet.h"

namespace quorlet::services::afc {

class AfcFileDescriptor;

class AfcClient {
 public:
  // The connection must already carry AFC; numbering starts at 0.
  explicit AfcClient(DeviceConnection connection);

  // Serialises the packet into one buffer and writes it unframed.
  asio::awaitable<Result<void>> send_packet(const AfcPacket& packet);
  // Reads and judges one reply; a Status reply with a non-zero code comes back as DeviceError::afc.
  asio::awaitable<Result<AfcPacket>> read_packet();
  // Numbers, frames and sends one request, then reads its reply. The number is used up even when the send fails.
  asio::awaitable<Result<AfcPacket>> request(AfcOpcode operation, std::span<const std::uint8_t> header_payload,
                                             std::span<const std::uint8_t> payload);

  // Opens a device file. The descriptor borrows this client for its whole life.
  asio::awaitable<Result<std::unique_ptr<AfcFileDescriptor>>> open(std::string path, std::uint64_t mode);

  std::uint64_t packet_counter() const { return packet_num_; }
  DeviceConnection& connection() { return connection_; }

 private:
  DeviceConnection connection_;
  std::uint64_t packet_num_ = 0;
};

}  // namespace quorlet::services::afc
