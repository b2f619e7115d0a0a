// AfcFileDescriptor: one open device file on an AfcClient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorlet/error.h"
#include "quorlet/services/afc/afc.h"

namespace quorlet::services::afc {

// File data goes to the device in Write requests of at most this many bytes.
inline constexpr std::size_t kAfcWriteChunk = 1024 * 1024;

class AfcFileDescriptor {
 public:
  AfcFileDescriptor(AfcClient& client, std::uint64_t fd, std::string path);
  AfcFileDescriptor(const AfcFileDescriptor&) = delete;
  AfcFileDescriptor& operator=(const AfcFileDescriptor&) = delete;
  // A descriptor that was never closed is reported on standard error; nothing is sent to the device.
  ~AfcFileDescriptor();

  // One request on the descriptor's client, and its reply.
  asio::awaitable<Result<AfcPacket>> send_packet(AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                                                 std::vector<std::uint8_t> payload);
  // The bytes as consecutive Write requests; the first failure stops and is returned. Empty bytes send nothing.
  asio::awaitable<Result<void>> write_entire(std::vector<std::uint8_t> bytes);
  // FileClose; the descriptor counts as closed only after the device confirmed it.
  asio::awaitable<Result<void>> close();

  const std::string& path() const { return path_; }
  std::uint64_t fd() const { return fd_; }
  bool closed() const { return closed_; }

 private:
  // The descriptor as the header payload of a request on it.
  std::vector<std::uint8_t> fd_bytes() const;

  std::string path_;
  AfcClient client_;  // shares the connection of the client that opened the file
  std::uint64_t fd_;
  bool closed_ = false;
};

}  // namespace quorlet::services::afc
