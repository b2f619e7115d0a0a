// What the two HTTP/2 fuzz targets share: the client as RemoteXPC drives it, on whatever a device sends: its
// settings, both streams opened, a send larger than the default window (which waits for the device's window
// updates), then reading the root stream until the connection ends; and a record of how that went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quorlet/xpc/http2/http2.h"
#include "support/scripted_socket.h"

namespace fuzzing::http2 {

using namespace quorlet::xpc::http2;

struct Run {
  std::vector<Bytes> root;  // DATA payloads read from stream 1
  std::vector<std::uint8_t> written;
  std::optional<std::string> failure;  // how the conversation ended

  bool operator==(const Run&) const = default;
};

inline asio::awaitable<void> converse(std::shared_ptr<testsupport::ScriptedSocketState> peer, Run& run) {
  auto client = co_await Http2Client::create(
      std::make_unique<testsupport::ScriptedSocket>(co_await asio::this_coro::executor, peer));
  if (!client) co_return;
  auto ended = [&](const quorlet::DeviceError& error) { run.failure = error.debug(); };
  std::vector<Setting> settings{Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)};
  if (auto r = co_await client->send_settings(std::move(settings), 0); !r) co_return ended(r.error());
  if (auto r = co_await client->open_stream(1); !r) co_return ended(r.error());
  if (auto r = co_await client->open_stream(3); !r) co_return ended(r.error());
  if (auto r = co_await client->send(Bytes(kDefaultWindow + 1, 0x5a), 1); !r) co_return ended(r.error());
  for (;;) {
    auto payload = co_await client->read_data(1);
    if (!payload) co_return ended(payload.error());
    run.root.push_back(std::move(*payload));
  }
}

// The conversation with the device's bytes arriving in reads of at most `piece` bytes.
inline Run run_with_pieces(std::span<const std::uint8_t> device_bytes, std::size_t piece) {
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  peer->queue(device_bytes);
  peer->piece = piece;
  Run run;
  asio::io_context io;
  asio::co_spawn(io, converse(peer, run), asio::detached);
  io.run();
  run.written = std::move(peer->written);
  return run;
}

}  // namespace fuzzing::http2
