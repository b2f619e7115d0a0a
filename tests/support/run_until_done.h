// Runs one coroutine to completion on a test's own io_context, so that a hang fails the test instead of stalling
// the suite.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace testsupport {

namespace detail {
inline void drive_until_ready(asio::io_context& io, std::future<void>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("no result within " + std::to_string(limit.count()) + " seconds");
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  done.get();
}
}  // namespace detail

// Runs `task` on `io` until it finishes; other work spawned on `io` (a peer coroutine) runs alongside it. Throws
// std::runtime_error when `task` has not finished within `limit`, and rethrows what `task` throws.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task, std::chrono::seconds limit) {
  if constexpr (std::is_void_v<T>) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    detail::drive_until_ready(io, done, limit);
  } else {
    // Results need not be default-constructible, which asio's own future support asks of them.
    std::optional<T> result;
    auto body = [](asio::awaitable<T> task, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(task));
    };
    auto done = asio::co_spawn(io, body(std::move(task), result), asio::use_future);
    detail::drive_until_ready(io, done, limit);
    return std::move(*result);
  }
}

}  // namespace testsupport
