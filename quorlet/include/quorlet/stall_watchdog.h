// A progress deadline for a transfer made of many reads or writes: it fails when no byte has moved for `limit`,
// however long the whole takes; a transfer bounded in size (a reply) may also be given a deadline for the whole.
//
// One timer serves the whole transfer. It is armed once; when it fires it either finds progress since (and waits for
// the rest of the limit, or for the whole's deadline if that comes first) or closes the socket, which ends the read or
// write under way, and the transfer reports asio::error::timed_out. Nothing on the normal path spawns, throws or sets a
// timer per step.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorlet/device_socket.h"

namespace quorlet {

class StallWatchdog {
 public:
  // `socket` is borrowed and must outlive the watchdog. `executor` must be the transfer's own and serialised with
  // its steps (a strand), so that closing the socket never runs beside one of them: with_upload_limits and
  // with_reply_limits see to it. With `whole`, the transfer also fails when it is not done within `whole` of the
  // watchdog's start.
  StallWatchdog(DeviceSocket& socket, const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
                std::optional<std::chrono::steady_clock::duration> whole = std::nullopt);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Bytes moved just now.
  void moved() noexcept;
  // The transfer went past one of its limits, and its socket was closed.
  bool expired() const noexcept;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// Fill or write the whole buffer as read_exact and write_all do, telling `watchdog` of every step that moved bytes.
asio::awaitable<std::error_code> read_exact(DeviceSocket& socket, std::span<std::uint8_t> buffer,
                                            StallWatchdog& watchdog);
asio::awaitable<std::error_code> write_all(DeviceSocket& socket, std::span<const std::uint8_t> buffer,
                                           StallWatchdog& watchdog);
// The same for bytes that `owner` keeps alive and unchanged, written as DeviceSocket::write_some_shared takes them; a
// null owner writes them as the borrowed bytes above.
asio::awaitable<std::error_code> write_all(DeviceSocket& socket, std::span<const std::uint8_t> buffer,
                                           std::shared_ptr<const void> owner, StallWatchdog& watchdog);

// A reply bounded in size must arrive whole within this many stall limits of the start of its exchange, so that a
// peer that sends a byte just inside each stall limit cannot hold the exchange for ever: with the usual 15 s, two
// minutes. The first byte must come within one stall limit, which leaves at least 105 s for the rest: the largest
// message we take (64 MiB, more than the app list of a device with thousands of apps) then needs about 0.6 MB/s,
// where USB moves tens of MB/s and a Wi-Fi tunnel several. No real device comes near it.
inline constexpr int kWholeReplyStalls = 8;

// An upload grows with its image, so its whole is bounded by its size: the time of a reply, plus its bytes at the
// slowest rate we wait out. 64 kB/s is far below any USB or Wi-Fi link (a 16 MB image then has about six minutes
// with the usual 15 s limit), yet a device taking a byte now and then can no longer hold an upload for ever.
inline constexpr std::size_t kSlowestUploadBytesPerSecond = 64'000;

inline std::chrono::steady_clock::duration upload_deadline(std::chrono::steady_clock::duration limit,
                                                           std::size_t size) {
  return limit * kWholeReplyStalls + std::chrono::milliseconds(size / (kSlowestUploadBytesPerSecond / 1000));
}

namespace detail {
template <class Transfer>
asio::awaitable<std::error_code> watched(DeviceSocket& socket, std::chrono::steady_clock::duration limit,
                                         std::optional<std::chrono::steady_clock::duration> whole, Transfer transfer) {
  StallWatchdog watchdog(socket, co_await asio::this_coro::executor, limit, whole);
  const std::error_code failure = co_await transfer(watchdog);
  if (failure && watchdog.expired()) co_return std::error_code(asio::error::timed_out);
  co_return failure;
}

// Runs the transfer on a strand: a caller already on one (every task is) keeps its own, and the watchdog's timer then
// runs there between the transfer's steps, with nothing spawned.
template <class Transfer>
asio::awaitable<std::error_code> on_strand(DeviceSocket& socket, std::chrono::steady_clock::duration limit,
                                           std::optional<std::chrono::steady_clock::duration> whole,
                                           Transfer transfer) {
  auto executor = co_await asio::this_coro::executor;
  if (executor.target_type() == typeid(asio::strand<asio::any_io_executor>)) {
    co_return co_await watched(socket, limit, whole, std::move(transfer));
  }
  co_return co_await asio::co_spawn(asio::make_strand(executor), watched(socket, limit, whole, std::move(transfer)),
                                    asio::use_awaitable);
}
}  // namespace detail

// Runs `transfer(watchdog)` (an asio::awaitable<std::error_code>), an upload of `size` bytes, on a strand under a
// watchdog of `limit`; a failure after a stall, or when it is not done within upload_deadline(limit, size), is
// asio::error::timed_out.
template <class Transfer>
asio::awaitable<std::error_code> with_upload_limits(DeviceSocket& socket, std::chrono::steady_clock::duration limit,
                                                    std::size_t size, Transfer transfer) {
  return detail::on_strand(socket, limit, upload_deadline(limit, size), std::move(transfer));
}

// The same for one request or reply, bounded in size: its whole must be done within kWholeReplyStalls times `limit`.
template <class Transfer>
asio::awaitable<std::error_code> with_reply_limits(DeviceSocket& socket, std::chrono::steady_clock::duration limit,
                                                   Transfer transfer) {
  return detail::on_strand(socket, limit, limit * kWholeReplyStalls, std::move(transfer));
}

}  // namespace quorlet
