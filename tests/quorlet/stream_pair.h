// A connected pair of Unix stream sockets for driving the device library against a scripted peer in-process,
// and helpers that run one coroutine to completion on a test's own io_context and judge how it ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/plist/value.h"
#include "quorlet/connection.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/stall_watchdog.h"
#include "support/run_until_done.h"
#include "support/subprocess.h"

namespace streamtest {

using Bytes = std::vector<std::uint8_t>;

struct StreamPair {
  explicit StreamPair(asio::io_context& io) : client(io), peer(io) { asio::local::connect_pair(client, peer); }

  // The client end as the library's stream; the peer stays with the test.
  quorlet::DeviceSocketPtr take_client() { return quorlet::make_unix_socket(std::move(client)); }

  void send(const Bytes& bytes) { asio::write(peer, asio::buffer(bytes)); }
  void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }
  // Everything the client has written so far (the peer must not wait for more than is there).
  Bytes received(std::size_t n) {
    Bytes out(n);
    asio::read(peer, asio::buffer(out));
    return out;
  }
  // Sends `bytes` cut at `cuts`, each piece `gap` after the one before (the first after one gap): a peer that is
  // slow but never stops. Spawn it beside the exchange it answers.
  asio::awaitable<void> send_slowly(Bytes bytes, std::vector<std::size_t> cuts, std::chrono::milliseconds gap) {
    asio::steady_timer timer(peer.get_executor());
    cuts.push_back(bytes.size());
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
      timer.expires_after(gap);
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::async_write(peer, asio::buffer(bytes.data() + from, to - from), asio::use_awaitable);
      from = to;
    }
  }
  // Sends `bytes` one byte per `gap`: a peer that never stalls and takes ages to finish.
  asio::awaitable<void> trickle(Bytes bytes, std::chrono::milliseconds gap) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < bytes.size(); ++at) cuts.push_back(at);
    co_await send_slowly(std::move(bytes), std::move(cuts), gap);
  }
  void close_peer() { peer.close(); }
  // Ends what the peer sends while it still takes what the client writes.
  void end_peer_output() { peer.shutdown(asio::socket_base::shutdown_send); }

  asio::local::stream_protocol::socket client;
  asio::local::stream_protocol::socket peer;
};

// Runs `task` on `io` until it finishes, within ten seconds; other work spawned on `io` (a peer coroutine) runs
// alongside it.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  return testsupport::run_until_done(io, std::move(task), std::chrono::seconds(10));
}

// Runs `task` as run() does; its result and how long it took.
template <class T>
std::pair<T, std::chrono::steady_clock::duration> run_timed(asio::io_context& io, asio::awaitable<T> task) {
  const auto start = std::chrono::steady_clock::now();
  T result = run(io, std::move(task));
  return {std::move(result), std::chrono::steady_clock::now() - start};
}

// An exchange whose reply trickles in ends with Timeout at its deadline: neither a stall before it nor the whole
// trickle after it.
template <class T>
void expect_timeout_at(const quorlet::Result<T>& result, std::chrono::steady_clock::duration took,
                       std::chrono::steady_clock::duration deadline) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), quorlet::DeviceErrorKind::Timeout) << result.error().debug();
  EXPECT_GE(took, deadline);
  EXPECT_LT(took, deadline + std::chrono::seconds(2));
}

// How a read ended, without the value it read.
template <class T>
quorlet::Result<void> outcome(quorlet::Result<T> result) {
  if (!result) return error_of(result);
  return {};
}

// The ways the device road reads a reply: with its request, after a request sent on its own, and as raw pieces (the
// reply's `size` bytes).
struct ReplyRead {
  const char* name;
  std::function<asio::awaitable<quorlet::Result<void>>(quorlet::DeviceConnection&, std::size_t size)> read;
};
inline const std::vector<ReplyRead> kReplyReads = {
    {"request",
     [](quorlet::DeviceConnection& connection, std::size_t) -> asio::awaitable<quorlet::Result<void>> {
       platform::plist::Dictionary request;
       request.insert("Request", "GetValue");
       co_return outcome(co_await connection.request(std::move(request)));
     }},
    {"read_plist",
     [](quorlet::DeviceConnection& connection, std::size_t) -> asio::awaitable<quorlet::Result<void>> {
       co_return outcome(co_await connection.read_plist());
     }},
    {"read_raw",
     [](quorlet::DeviceConnection& connection, std::size_t size) -> asio::awaitable<quorlet::Result<void>> {
       co_return outcome(co_await connection.read_raw(size));
     }},
};

// Reads `reply` with `read` on a connection `open` makes over a fresh pair, with a stall limit of 500 ms, twice. Sent
// one byte every 100 ms, which never lets the stall limit pass (the whole would take 100 ms per byte), the read must
// end with Timeout at its deadline for the whole; sent in six pieces 200 ms apart (more than two stall limits in all,
// within that deadline), it must succeed.
template <class Open, class Read>
void expect_whole_reply_deadline(const Bytes& reply, Open open, Read read) {
  using namespace std::chrono_literals;
  constexpr auto stall = 500ms;
  {
    asio::io_context io;
    StreamPair pair(io);
    auto connection = open(pair);
    connection.reply_limit = stall;
    asio::co_spawn(io, pair.trickle(reply, 100ms), asio::detached);
    const auto [result, took] = run_timed(io, read(connection));
    expect_timeout_at(result, took, stall * quorlet::kWholeReplyStalls);
  }
  {
    asio::io_context io;
    StreamPair pair(io);
    auto connection = open(pair);
    connection.reply_limit = stall;
    std::vector<std::size_t> cuts;
    for (std::size_t k = 1; k < 6; ++k) cuts.push_back(reply.size() * k / 6);
    asio::co_spawn(io, pair.send_slowly(reply, cuts, 200ms), asio::detached);
    const auto [result, took] = run_timed(io, read(connection));
    EXPECT_TRUE(result) << result.error().debug();
    EXPECT_GE(took, 2 * stall);
  }
}

// Bytes that Python's plistlib writes for a literal (Python syntax), in its binary or XML form.
inline Bytes python_plist(const std::string& literal, bool binary = true) {
  const std::string script = "import plistlib, sys, datetime\nsys.stdout.buffer.write(plistlib.dumps(" + literal +
                             (binary ? ", fmt=plistlib.FMT_BINARY" : "") + ", sort_keys=False))";
  auto done = testsupport::run({"/usr/bin/python3", "-c", script});
  if (done.status != 0) throw std::runtime_error("plistlib failed: " + done.output);
  return Bytes(done.output.begin(), done.output.end());
}

}  // namespace streamtest
