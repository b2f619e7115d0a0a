// What the upload benchmarks share: the image bytes they send and a way to run one task to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace benchsupport {

// `size` bytes of a fixed pattern that does not compress.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  return b;
}

// Runs `io` until `task` is done. Other work on it (a tunnel's stack task) may go on running afterwards.
template <class T>
T finish(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  while (!out && io.run_one() != 0) {
  }
  return std::move(*out);
}

}  // namespace benchsupport
