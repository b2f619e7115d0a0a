// The HTTP/2 client as RemoteXPC drives it, on whatever a device sends: its settings, both streams opened, a
// send larger than the default window (which waits for the device's window updates), then reading the root stream
// until the connection ends. The bytes arriving in pieces of the input's chosen size give the same DATA, the same
// answers written and the same end as the bytes arriving in reads as large as the client takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

using namespace quorlet::xpc::http2;

namespace {

struct Run {
  std::vector<Bytes> root;  // DATA payloads read from stream 1
  std::vector<std::uint8_t> written;
  std::optional<std::string> failure;  // how the conversation ended

  bool operator==(const Run&) const = default;
};

asio::awaitable<void> converse(std::shared_ptr<testsupport::ScriptedSocketState> peer, Run& run) {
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

Run run_with_pieces(std::span<const std::uint8_t> device_bytes, std::size_t piece) {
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

}  // namespace

// Input: one byte for the size of the device's reads, then what the device sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> device_bytes(data + 1, size - 1);
  const Run whole = run_with_pieces(device_bytes, kReadSize);
  const Run pieces = run_with_pieces(device_bytes, 1 + data[0] % 32);
  if (!(whole == pieces)) std::abort();
  return 0;
}
