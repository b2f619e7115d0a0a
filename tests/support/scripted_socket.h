// A DeviceSocket whose far end is played from a script, for tests and fuzz targets. Reads hand out the queued chunks,
// one chunk per read and at most `piece` bytes of it, and end the stream once none is left: the chunking decides where
// the peer's bytes are split and merged. Writes are kept in `written`, and a peer that answers what it is sent queues
// its answer from `on_write`. Once the socket is closed or destroyed, reads and writes fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "quorlet/device_socket.h"

namespace testsupport {

struct ScriptedSocketState {
  std::deque<std::vector<std::uint8_t>> reads;
  std::size_t piece = std::numeric_limits<std::size_t>::max();
  std::vector<std::uint8_t> written;
  std::function<void(ScriptedSocketState&)> on_write;
  std::size_t reads_done = 0;
  bool closed = false;
  // How much of the first chunk has been read; a chunk leaves `reads` once it has been read whole.
  std::size_t first_taken = 0;

  // Appends to the stream: the bytes join the last chunk, to be read with what is still unread of it.
  void queue(std::span<const std::uint8_t> bytes) {
    if (reads.empty()) reads.emplace_back();
    reads.back().insert(reads.back().end(), bytes.begin(), bytes.end());
  }
};

class ScriptedSocket final : public quorlet::DeviceSocket {
 public:
  ScriptedSocket(asio::any_io_executor executor, std::shared_ptr<ScriptedSocketState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}
  ~ScriptedSocket() override { state_->closed = true; }

  asio::any_io_executor get_executor() override { return executor_; }
  asio::awaitable<quorlet::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    ScriptedSocketState& state = *state_;
    if (state.closed) co_return std::unexpected(std::error_code(asio::error::bad_descriptor));
    auto& reads = state.reads;
    while (!reads.empty() && reads.front().empty()) reads.pop_front();
    if (reads.empty()) co_return std::unexpected(std::error_code(asio::error::eof));
    const auto& chunk = reads.front();
    const std::size_t n =
        std::min({buffer.size(), chunk.size() - state.first_taken, std::max<std::size_t>(state.piece, 1)});
    std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(state.first_taken), n, buffer.begin());
    state.first_taken += n;
    if (state.first_taken == chunk.size()) {
      reads.pop_front();
      state.first_taken = 0;
    }
    ++state.reads_done;
    co_return n;
  }
  asio::awaitable<quorlet::IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    ScriptedSocketState& state = *state_;
    if (state.closed) co_return std::unexpected(std::error_code(asio::error::bad_descriptor));
    state.written.insert(state.written.end(), buffer.begin(), buffer.end());
    if (state.on_write) state.on_write(state);
    co_return buffer.size();
  }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
  void close() override { state_->closed = true; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<ScriptedSocketState> state_;
};

// Every way of cutting `bytes` in two, plus all at once and one byte per read.
inline std::vector<std::deque<std::vector<std::uint8_t>>> every_split(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::deque<std::vector<std::uint8_t>>> out;
  out.push_back({bytes});
  for (std::size_t k = 1; k < bytes.size(); ++k)
    out.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(k)),
                   std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(k), bytes.end())});
  std::deque<std::vector<std::uint8_t>> single;
  for (auto b : bytes) single.push_back({b});
  out.push_back(std::move(single));
  return out;
}

}  // namespace testsupport
