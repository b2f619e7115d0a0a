// Bounds an awaitable by a deadline. On expiry the operation is cancelled (its sockets closed as it unwinds) and
// the result is nullopt, or the error the caller chose for an operation that can fail.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace platform::async {

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> race_timer(asio::steady_timer::duration limit, asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> race_timer_void(asio::steady_timer::duration limit, asio::awaitable<void> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0;
}
}  // namespace detail

// The two sides of the race run on a strand of their own, so they never run at the same time whatever executor
// the caller is on.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::steady_timer::duration limit, asio::awaitable<T> operation) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_timer(limit, std::move(operation)), asio::use_awaitable);
}

// For an operation without a value: true when it finished in time.
inline asio::awaitable<bool> with_timeout(asio::steady_timer::duration limit, asio::awaitable<void> operation) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, detail::race_timer_void(limit, std::move(operation)), asio::use_awaitable);
}

// For an operation that can fail: its own result when it finishes in time, else `on_timeout`.
template <class T, class E>
asio::awaitable<std::expected<T, E>> with_timeout(asio::steady_timer::duration limit,
                                                  asio::awaitable<std::expected<T, E>> operation, E on_timeout) {
  auto outcome = co_await with_timeout(limit, std::move(operation));
  if (!outcome) co_return std::unexpected(std::move(on_timeout));
  co_return std::move(*outcome);
}

}  // namespace platform::async
