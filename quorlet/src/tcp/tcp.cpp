#include "quorlet/tcp/tcp.h"

#include <memory>
#include <utility>

#include <asio/this_coro.hpp>

#include "velmoor/error.h"

namespace quorlet::tcp {
namespace {

class StreamSocket final : public DeviceSocket {
 public:
  StreamSocket(asio::any_io_executor executor, velmoor::StreamHandle stream)
      : executor_(std::move(executor)), stream_(std::move(stream)) {}

  asio::any_io_executor get_executor() override { return executor_; }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    co_return co_await stream_.read_some(buffer);
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    co_return co_await flushed(stream_.write(buffer));
  }

  asio::awaitable<IoResult> write_some_shared(std::span<const std::uint8_t> buffer,
                                              std::shared_ptr<const void> owner) override {
    // A statement of its own: GCC 12 releases the members of an aggregate made inside a co_await expression once
    // more than it copies them.
    const auto written = stream_.write(velmoor::SharedBytes{std::move(owner), buffer});
    co_return co_await flushed(written);
  }

  asio::awaitable<std::error_code> shutdown() override { co_return stream_.shutdown(); }

  void close() override { stream_.close(); }

 private:
  // A write is done once the stack has answered it.
  asio::awaitable<IoResult> flushed(IoResult written) {
    if (!written) co_return written;
    if (const auto error = co_await stream_.flush()) co_return std::unexpected(error);
    co_return written;
  }

  asio::any_io_executor executor_;
  velmoor::StreamHandle stream_;
};

velmoor::packets::IpAddress stack_address(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes();
  return address.to_v6().to_bytes();
}

// When the transport fails, the stack tells its streams only the failure's kind, and it knows the kinds of system
// errors and of its own. The failures of the tunnel's own layers are given theirs here: a link cut inside a record
// is an unexpected end, a record that fails its checks is invalid data (not "other error", which tells nothing).
std::error_code with_stack_kind(std::error_code error) {
  if (error == StreamErrc::early_eof)
    return velmoor::make_error(velmoor::ErrorKind::UnexpectedEof, velmoor::ErrorText::TransportClosed);
  if (error == StreamErrc::write_zero) return velmoor::make_error(velmoor::ErrorKind::WriteZero);
  if (velmoor::kind_of(error) == velmoor::ErrorKind::Other) return velmoor::make_error(velmoor::ErrorKind::InvalidData);
  return error;
}

IoResult with_stack_kind(IoResult moved) {
  if (!moved) return std::unexpected(with_stack_kind(moved.error()));
  return moved;
}

class SocketTransport final : public velmoor::PacketTransport {
 public:
  explicit SocketTransport(DeviceSocketPtr stream) : stream_(std::move(stream)) {}

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    co_return with_stack_kind(co_await stream_->read_some(buffer));
  }
  asio::awaitable<IoResult> write_gather(std::span<const std::span<const std::uint8_t>> buffers) override {
    co_return with_stack_kind(co_await stream_->write_gather(buffers));
  }
  void close() override { stream_->close(); }

 private:
  DeviceSocketPtr stream_;
};

}  // namespace

velmoor::PacketTransportPtr packet_transport(DeviceSocketPtr stream) {
  return std::make_unique<SocketTransport>(std::move(stream));
}

Result<SoftwareTunnel> software_tunnel(DeviceSocketPtr stream, const tunnel::TunnelInfo& info) {
  auto ends = tunnel::endpoints(info);
  if (!ends) {
    stream->close();
    return error_of(ends);
  }
  velmoor::TcpEngine engine(stack_address(ends->host), stack_address(ends->peer));
  engine.mss = ends->mss;
  return SoftwareTunnel{std::move(engine), packet_transport(std::move(stream))};
}

DeviceSocketPtr make_stream_socket(asio::any_io_executor executor, velmoor::StreamHandle stream) {
  return std::make_unique<StreamSocket>(std::move(executor), std::move(stream));
}

asio::awaitable<Result<DeviceSocketPtr>> connect_stream(velmoor::AdapterHandle handle, std::uint16_t port) {
  auto stream = co_await handle.connect(port);
  if (!stream) co_return std::unexpected(DeviceError::socket(stream.error()));
  co_return make_stream_socket(co_await asio::this_coro::executor, std::move(*stream));
}

}  // namespace quorlet::tcp
