// DeviceSocket: the type-erased two-way async byte stream that every device connection runs on.
// Implementations: TCP and Unix sockets, TLS over another DeviceSocket, a stream of the user-space TCP/IP stack.
//
// As with asio's own reads and writes, the stream and the buffer are borrowed: both must stay where they are
// until the awaited operation is done. Every other coroutine parameter in the device library is taken by value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>

namespace quorlet {

using IoResult = std::expected<std::size_t, std::error_code>;

// Stream failures that are not operating-system errors: the peer ended the stream inside a message, a write
// made no progress, or a byte string ended inside a value read from it.
enum class StreamErrc { early_eof = 1, write_zero, short_buffer };
const std::error_category& stream_category() noexcept;
std::error_code make_error_code(StreamErrc e) noexcept;

class DeviceSocket {
 public:
  virtual ~DeviceSocket() = default;

  virtual asio::any_io_executor get_executor() = 0;
  // Reads at least one byte; the end of the stream is the error asio::error::eof.
  virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes at least one byte of a non-empty buffer.
  virtual asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buffer) = 0;
  // Writes at least one byte of the buffers, in order; at least one is not empty. Sockets write them with one gather
  // write; other streams write what write_some takes of the first non-empty buffer.
  virtual asio::awaitable<IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers);
  // Writes as write_some does, from bytes that `owner` keeps alive and unchanged. A stream that keeps written bytes
  // past the write (a tunnel's stack keeps them until the device acknowledges them) shares `owner` instead of
  // copying them; the others write them as write_some does.
  virtual asio::awaitable<IoResult> write_some_shared(std::span<const std::uint8_t> buffer,
                                                      std::shared_ptr<const void> owner);
  // Ends the sending direction in an orderly way (TLS close_notify, TCP FIN).
  virtual asio::awaitable<std::error_code> shutdown() = 0;
  // Closes at once; pending operations end with an error.
  virtual void close() = 0;
};

using DeviceSocketPtr = std::unique_ptr<DeviceSocket>;

// Fills the whole buffer; the end of the stream before it is full is StreamErrc::early_eof ("early eof").
asio::awaitable<std::error_code> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer);
// Writes the whole buffer; a write that accepts nothing is StreamErrc::write_zero.
asio::awaitable<std::error_code> write_all(DeviceSocket& socket, std::span<const std::uint8_t> buffer);

DeviceSocketPtr make_tcp_socket(asio::ip::tcp::socket socket);
DeviceSocketPtr make_unix_socket(asio::local::stream_protocol::socket socket);

}  // namespace quorlet

template <>
struct std::is_error_code_enum<quorlet::StreamErrc> : std::true_type {};
