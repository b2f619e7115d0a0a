// A progress deadline for a transfer made of many reads or writes: it fails when no byte has moved for `limit`,
// however long the whole takes.
//
// One timer serves the whole transfer. It is armed once; when it fires it either finds progress since (and waits for
// the rest of the limit) or closes the socket, which ends the read or write under way, and the transfer reports
// asio::error::timed_out. Nothing on the normal path spawns, throws or sets a timer per step.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
  // its steps (a strand), so that closing the socket never runs beside one of them: with_stall_limit sees to it.
  StallWatchdog(DeviceSocket& socket, const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit);
  ~StallWatchdog();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Bytes moved just now.
  void moved() noexcept;
  bool stalled() const noexcept;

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

namespace detail {
template <class Transfer>
asio::awaitable<std::error_code> watched(DeviceSocket& socket, std::chrono::steady_clock::duration limit,
                                         Transfer transfer) {
  StallWatchdog watchdog(socket, co_await asio::this_coro::executor, limit);
  const std::error_code failure = co_await transfer(watchdog);
  if (failure && watchdog.stalled()) co_return std::error_code(asio::error::timed_out);
  co_return failure;
}
}  // namespace detail

// Runs `transfer(watchdog)` (an asio::awaitable<std::error_code>) on a strand under a watchdog of `limit`; a failure
// after a stall is asio::error::timed_out. A caller already on a strand (every task is) keeps its own: the
// watchdog's timer then runs there between the transfer's steps, and nothing is spawned.
template <class Transfer>
asio::awaitable<std::error_code> with_stall_limit(DeviceSocket& socket, std::chrono::steady_clock::duration limit,
                                                  Transfer transfer) {
  auto executor = co_await asio::this_coro::executor;
  if (executor.target_type() == typeid(asio::strand<asio::any_io_executor>)) {
    co_return co_await detail::watched(socket, limit, std::move(transfer));
  }
  co_return co_await asio::co_spawn(asio::make_strand(executor), detail::watched(socket, limit, std::move(transfer)),
                                    asio::use_awaitable);
}

}  // namespace quorlet
