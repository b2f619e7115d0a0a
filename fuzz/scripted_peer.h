// The far end of a connection inside a fuzz target. Reads hand out the bytes queued for the code under test, at
// most `piece` bytes at a time, and end the stream once the queue is empty; writes are kept in `written`, and a
// peer that answers what it is sent queues its answer from `on_write`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/error.hpp>

#include "quorlet/device_socket.h"

namespace fuzzing {

struct ScriptedPeer {
  std::vector<std::uint8_t> to_read;
  std::size_t read_at = 0;
  std::size_t piece = 16384;
  std::vector<std::uint8_t> written;
  std::function<void(ScriptedPeer&)> on_write;
  bool closed = false;

  void queue(std::span<const std::uint8_t> bytes) { to_read.insert(to_read.end(), bytes.begin(), bytes.end()); }
};

class ScriptedSocket final : public quorlet::DeviceSocket {
 public:
  ScriptedSocket(asio::any_io_executor executor, std::shared_ptr<ScriptedPeer> peer)
      : executor_(std::move(executor)), peer_(std::move(peer)) {}

  asio::any_io_executor get_executor() override { return executor_; }
  asio::awaitable<quorlet::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    ScriptedPeer& peer = *peer_;
    if (peer.closed) co_return std::unexpected(std::error_code(asio::error::bad_descriptor));
    if (peer.read_at == peer.to_read.size()) co_return std::unexpected(std::error_code(asio::error::eof));
    const std::size_t n =
        std::min({buffer.size(), peer.to_read.size() - peer.read_at, std::max<std::size_t>(peer.piece, 1)});
    std::copy_n(peer.to_read.begin() + static_cast<std::ptrdiff_t>(peer.read_at), n, buffer.begin());
    peer.read_at += n;
    co_return n;
  }
  asio::awaitable<quorlet::IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    ScriptedPeer& peer = *peer_;
    if (peer.closed) co_return std::unexpected(std::error_code(asio::error::bad_descriptor));
    peer.written.insert(peer.written.end(), buffer.begin(), buffer.end());
    if (peer.on_write) peer.on_write(peer);
    co_return buffer.size();
  }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
  void close() override { peer_->closed = true; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<ScriptedPeer> peer_;
};

inline quorlet::DeviceSocketPtr make_scripted_socket(asio::any_io_executor executor,
                                                     std::shared_ptr<ScriptedPeer> peer) {
  return std::make_unique<ScriptedSocket>(std::move(executor), std::move(peer));
}

}  // namespace fuzzing
