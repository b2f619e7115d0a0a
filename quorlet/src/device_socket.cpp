#include "quorlet/device_socket.h"

#include <optional>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/async/timeout.h"

namespace quorlet {
namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorlet.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamErrc>(value)) {
      case StreamErrc::early_eof: return "early eof";
      case StreamErrc::write_zero: return "failed to write whole buffer";
      case StreamErrc::short_buffer: return "failed to fill whole buffer";
    }
    return "unknown stream error";
  }
};

// One implementation for both socket kinds: they differ only in the asio protocol type.
template <class Socket>
class AsioSocket final : public DeviceSocket {
 public:
  explicit AsioSocket(Socket socket) : socket_(std::move(socket)) {}
  ~AsioSocket() override { close(); }

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    // asio's edge-triggered reactor reports the end of a stream once; a later read would wait for an event that
    // never comes, so the end is remembered here.
    if (at_eof_) co_return std::unexpected(std::error_code(asio::error::eof));
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) at_eof_ = true;
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    std::error_code ec;
    const std::size_t n = co_await socket_.async_write_some(asio::buffer(buffer.data(), buffer.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }

  asio::awaitable<std::error_code> shutdown() override {
    std::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    co_return ec;
  }

  void close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
  bool at_eof_ = false;
};

}  // namespace

const std::error_category& stream_category() noexcept {
  static const StreamCategory category;
  return category;
}

std::error_code make_error_code(StreamErrc e) noexcept { return {static_cast<int>(e), stream_category()}; }

namespace {

using Limit = std::optional<std::chrono::steady_clock::duration>;

// One read or write of the stream, bounded by the limit when there is one; a stall is asio::error::timed_out.
asio::awaitable<IoResult> bounded(Limit limit, asio::awaitable<IoResult> step) {
  if (!limit) co_return co_await std::move(step);
  auto moved = co_await platform::async::with_timeout(*limit, std::move(step));
  if (!moved) co_return std::unexpected(std::error_code(asio::error::timed_out));
  co_return std::move(*moved);
}

asio::awaitable<std::error_code> read_all(DeviceSocket& socket, std::span<std::uint8_t> buffer, Limit limit) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await bounded(limit, socket.read_some(buffer.subspan(done)));
    if (!n) {
      if (n.error() == asio::error::eof) co_return make_error_code(StreamErrc::early_eof);
      co_return n.error();
    }
    if (*n == 0) co_return make_error_code(StreamErrc::early_eof);
    done += *n;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> write_whole(DeviceSocket& socket, std::span<const std::uint8_t> buffer, Limit limit) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await bounded(limit, socket.write_some(buffer.subspan(done)));
    if (!n) co_return n.error();
    if (*n == 0) co_return make_error_code(StreamErrc::write_zero);
    done += *n;
  }
  co_return std::error_code{};
}

}  // namespace

asio::awaitable<std::error_code> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer) {
  return read_all(socket, buffer, std::nullopt);
}

asio::awaitable<std::error_code> write_all(DeviceSocket& socket, std::span<const std::uint8_t> buffer) {
  return write_whole(socket, buffer, std::nullopt);
}

asio::awaitable<std::error_code> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer,
                                            std::chrono::steady_clock::duration stall_limit) {
  return read_all(socket, buffer, stall_limit);
}

asio::awaitable<std::error_code> write_all(DeviceSocket& socket, std::span<const std::uint8_t> buffer,
                                           std::chrono::steady_clock::duration stall_limit) {
  return write_whole(socket, buffer, stall_limit);
}

DeviceSocketPtr make_tcp_socket(asio::ip::tcp::socket socket) {
  return std::make_unique<AsioSocket<asio::ip::tcp::socket>>(std::move(socket));
}

DeviceSocketPtr make_unix_socket(asio::local::stream_protocol::socket socket) {
  return std::make_unique<AsioSocket<asio::local::stream_protocol::socket>>(std::move(socket));
}

}  // namespace quorlet
