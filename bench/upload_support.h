// What the upload benchmarks share: the image bytes they send, a way to run one task to its end, and the memory an
// upload takes. Each is one file, which this header makes count every allocation of its executable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include "support/allocation_counter.h"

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

// The most that this process's allocations held at once while an upload ran, beyond what they held when it began
// (the image it was handed among that): what sending it took in send queues, packets and buffers, as malloc hands it
// out. OpenSSL's own buffers (a few records) are not counted. The largest of the uploads is the counter.
class PeakMemory {
 public:
  void start() { since_.emplace(); }
  void stop() { most_ = std::max(most_, since_->added()); }
  // "peak_MiB_over_start".
  void report(benchmark::State& state) const {
    state.counters["peak_MiB_over_start"] = static_cast<double>(most_) / (1 << 20);
  }

 private:
  std::optional<testsupport::allocations::PeakSince> since_;
  std::size_t most_ = 0;
};

}  // namespace benchsupport
