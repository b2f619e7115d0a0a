// The packet transport beneath a stack: an asynchronous byte stream that carries raw IP packets back to back
// (a tunnel's service stream, for example).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include <asio/awaitable.hpp>

namespace velmoor {

using IoResult = std::expected<std::size_t, std::error_code>;

class PacketTransport {
 public:
  virtual ~PacketTransport() = default;
  // Reads at least one byte; the end of the stream is 0 bytes or asio::error::eof.
  virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes at least one byte of the buffers, in order and as one write where the stream can (a gather write).
  // At least one buffer is not empty.
  virtual asio::awaitable<IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers) = 0;
  // Closes at once; pending operations end with an error.
  virtual void close() = 0;
};

using PacketTransportPtr = std::unique_ptr<PacketTransport>;

}  // namespace velmoor
