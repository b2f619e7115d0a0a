// A DeviceSocket whose reads return scripted chunks, one chunk per read, and that records every byte written.
// The chunking decides where the peer's bytes are split and merged; after the last chunk reads end the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "quorlet/device_socket.h"

namespace testsupport {

struct ScriptedSocketState {
  std::deque<std::vector<std::uint8_t>> reads;
  std::vector<std::uint8_t> written;
  std::size_t reads_done = 0;
  bool closed = false;
};

class ScriptedSocket final : public quorlet::DeviceSocket {
 public:
  ScriptedSocket(asio::any_io_executor executor, std::shared_ptr<ScriptedSocketState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}
  ~ScriptedSocket() override { state_->closed = true; }

  asio::any_io_executor get_executor() override { return executor_; }
  asio::awaitable<quorlet::IoResult> read_some(std::span<std::uint8_t> buffer) override {
    auto& reads = state_->reads;
    if (reads.empty()) co_return std::unexpected(std::error_code(asio::error::eof));
    auto& chunk = reads.front();
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) reads.pop_front();
    ++state_->reads_done;
    co_return n;
  }
  asio::awaitable<quorlet::IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    state_->written.insert(state_->written.end(), buffer.begin(), buffer.end());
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
