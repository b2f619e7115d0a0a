// A packet transport over one end of a connected stream socket pair, for tests and benchmarks.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/runtime.h"
#include "velmoor/handle.h"
#include "velmoor/transport.h"

namespace velmoor_test {

// Carries a stack's byte stream over one end of a Unix socket pair and leaves the other end to the
// caller as a plain descriptor. start_stack makes the pair, wraps one end in the transport and
// hands that to the stack, which then owns it. Reads and writes are single asio operations whose
// failures come back as error values rather than exceptions. connect_blocking then opens a stream
// through the returned handle.
class SocketTransport final : public velmoor::PacketTransport {
 public:
  explicit SocketTransport(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<velmoor::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    // The peer closing its end arrives here too, as asio's eof error, so end of stream is not
    // reported as a count of 0.
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<velmoor::IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers) override {
    // The list is a member so that its capacity is reused from write to write, which means two
    // writes must not overlap.
    pieces_.clear();
    for (const auto buffer : buffers) pieces_.emplace_back(buffer.data(), buffer.size());
    std::error_code ec;
    const std::size_t n = co_await socket_.async_write_some(pieces_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    // May be less than the total: of buffers of 20 and 1000 bytes, 500 may be taken, and the
    // caller has to send the rest.
    co_return n;
  }

  void close() override {
    std::error_code ignored;
    // Closing cancels a pending read or write, which then completes with an error.
    socket_.close(ignored);
  }

 private:
  asio::local::stream_protocol::socket socket_;
  std::vector<asio::const_buffer> pieces_;
};

// Starts a stack whose transport is one end of a socket pair; returns its handle and the other end.
inline std::pair<velmoor::AdapterHandle, int> start_stack(asio::any_io_executor executor, velmoor::TcpEngine engine) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  asio::local::stream_protocol::socket socket(executor);
  socket.assign(asio::local::stream_protocol(), fds[0]);
  auto handle = velmoor::start_stack(executor, std::move(engine), std::make_unique<SocketTransport>(std::move(socket)));
  // The caller owns this descriptor and must close it.
  return {std::move(handle), fds[1]};
}

// AdapterHandle::connect from a plain thread. (asio's co_spawn wants a default-constructible result.)
inline std::expected<velmoor::StreamHandle, std::error_code> connect_blocking(platform::async::Runtime& runtime,
                                                                              const velmoor::AdapterHandle& handle,
                                                                              std::uint16_t port) {
  // The lambda captures by reference, which holds because block_on keeps this frame and the
  // closure alive until the coroutine ends.
  auto result =
      runtime.block_on([&]() -> asio::awaitable<std::optional<std::expected<velmoor::StreamHandle, std::error_code>>> {
        co_return co_await handle.connect(port);
      }());
  return std::move(*result);
}

}  // namespace velmoor_test
