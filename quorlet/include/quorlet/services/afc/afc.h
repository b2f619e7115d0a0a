// AfcClient: the AFC file service on one connection (the one house_arrest vends for an app's Documents folder).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/services/afc/packet.h"

namespace quorlet::services::afc {

class AfcFileDescriptor;

// How `open` opens a file; the value is the wire code of FileOpen.
enum class AfcOpenMode : std::uint64_t {
  ReadWriteCreateTruncate = 4,  // read and write, created when missing, truncated when present
};

class AfcClient {
 public:
  // The connection must already carry AFC; numbering starts at 0.
  explicit AfcClient(DeviceConnection connection);
  AfcClient(const AfcClient&) = delete;
  AfcClient& operator=(const AfcClient&) = delete;
  AfcClient(AfcClient&&) noexcept = default;
  AfcClient& operator=(AfcClient&&) noexcept = default;

  // Serialises the packet into one buffer and writes it unframed.
  asio::awaitable<Result<void>> send_packet(AfcPacket packet);
  // Reads and judges one reply; a Status reply with a non-zero code comes back as DeviceError::afc.
  asio::awaitable<Result<AfcPacket>> read_packet();
  // Numbers, frames and sends one request, then reads its reply. The number is used up even when the send fails.
  asio::awaitable<Result<AfcPacket>> request(AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                                             std::vector<std::uint8_t> payload);

  // Opens a device file. The descriptor shares this client's connection, wherever the client is moved.
  asio::awaitable<Result<std::unique_ptr<AfcFileDescriptor>>> open(std::string path, AfcOpenMode mode);
  // Moves `from` to `to`, replacing a file already at `to`.
  asio::awaitable<Result<void>> rename_path(std::string from, std::string to);
  asio::awaitable<Result<void>> remove_path(std::string path);
  // Ends the connection; every later request fails.
  void close();

  std::uint64_t packet_counter() const { return channel_->packet_num; }

 private:
  friend class AfcFileDescriptor;

  // The connection and its packet numbering, shared by the client and the descriptors opened on it.
  struct Channel {
    DeviceConnection connection;
    std::uint64_t packet_num = 0;
  };
  explicit AfcClient(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<Channel> channel_;
};

}  // namespace quorlet::services::afc
