// A fault put on the link of a real peer: a DeviceSocket over another that, once switched on, hands what the far end
// sends out one byte per read, each `gap` after the read was asked for (or, for a trickle on writes, takes what is
// written one byte per write). With a gap inside a stall limit, the peer never stalls and never finishes a reply or
// an upload. The other way passes straight through; closing ends a read or write that waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quorlet/device_socket.h"

namespace testsupport {

struct TrickleSwitch {
  enum class Way { Reads, Writes };
  explicit TrickleSwitch(std::chrono::milliseconds gap, Way way = Way::Reads) : gap(gap), way(way) {}
  void turn_on() {
    on = true;
    since = std::chrono::steady_clock::now();
  }
  std::chrono::milliseconds gap;
  Way way;
  bool on = false;
  std::chrono::steady_clock::time_point since;  // when it was turned on
};

class TricklingSocket final : public quorlet::DeviceSocket {
 public:
  TricklingSocket(quorlet::DeviceSocketPtr inner, std::shared_ptr<const TrickleSwitch> trickle)
      : inner_(std::move(inner)), trickle_(std::move(trickle)), timer_(inner_->get_executor()) {}

  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<quorlet::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    if (!trickling(TrickleSwitch::Way::Reads)) co_return co_await inner_->read_some(buffer);
    if (auto waited = co_await gap(); !waited) co_return std::unexpected(waited.error());
    co_return co_await inner_->read_some(buffer.first(std::min<std::size_t>(buffer.size(), 1)));
  }
  asio::awaitable<quorlet::IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    if (!trickling(TrickleSwitch::Way::Writes)) co_return co_await inner_->write_some(buffer);
    if (auto waited = co_await gap(); !waited) co_return std::unexpected(waited.error());
    co_return co_await inner_->write_some(buffer.first(std::min<std::size_t>(buffer.size(), 1)));
  }
  asio::awaitable<std::error_code> shutdown() override { return inner_->shutdown(); }
  void close() override {
    closed_ = true;
    timer_.cancel();
    inner_->close();
  }

 private:
  bool trickling(TrickleSwitch::Way way) const { return trickle_->on && trickle_->way == way; }
  // The pause before each byte; closing ends it with operation_aborted.
  asio::awaitable<quorlet::IoResult> gap() {
    timer_.expires_after(trickle_->gap);
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return std::unexpected(std::error_code(asio::error::operation_aborted));
    co_return 0;
  }

  quorlet::DeviceSocketPtr inner_;
  std::shared_ptr<const TrickleSwitch> trickle_;
  asio::steady_timer timer_;
  bool closed_ = false;
};

inline quorlet::DeviceSocketPtr trickling(quorlet::DeviceSocketPtr inner,
                                          std::shared_ptr<const TrickleSwitch> trickle) {
  return std::make_unique<TricklingSocket>(std::move(inner), std::move(trickle));
}

}  // namespace testsupport
