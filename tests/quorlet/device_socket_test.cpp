// The boxed TCP and Unix streams: whole-buffer reads and writes larger than a socket buffer, gather writes, the orderly
// end of the sending direction, and reads after the end of the stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <csignal>
#include <memory>
#include <numeric>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorlet/connection.h"
#include "quorlet/device_socket.h"
#include "quorlet/stall_watchdog.h"
#include "stream_pair.h"
#include "support/scripted_socket.h"

namespace {

using quorlet::DeviceSocketPtr;
using streamtest::Bytes;
using streamtest::run;

// A connected pair of boxed streams of one kind.
std::pair<DeviceSocketPtr, DeviceSocketPtr> connected(asio::io_context& io, bool tcp) {
  if (!tcp) {
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    return {quorlet::make_unix_socket(std::move(a)), quorlet::make_unix_socket(std::move(b))};
  }
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  return {quorlet::make_tcp_socket(std::move(a)), quorlet::make_tcp_socket(acceptor.accept())};
}

// Reads `total` bytes from `reader` a MiB every 60 ms: slowly, but always moving.
void take_slowly(asio::io_context& io, quorlet::DeviceSocket& reader, std::size_t total) {
  asio::co_spawn(
      io,
      [&reader, total]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        Bytes piece(1024 * 1024);
        for (std::size_t taken = 0; taken < total; taken += piece.size()) {
          pause.expires_after(std::chrono::milliseconds(60));
          co_await pause.async_wait(asio::use_awaitable);
          if (co_await quorlet::read_exact(reader, piece)) co_return;
        }
      },
      asio::detached);
}

// A whole read or write under a stall limit, as uploads make them: each step must move a byte within `limit`.
asio::awaitable<std::error_code> read_within(quorlet::DeviceSocket& socket, std::span<std::uint8_t> buffer,
                                             std::chrono::steady_clock::duration limit) {
  return quorlet::with_upload_limits(socket, limit, buffer.size(), [&socket, buffer](quorlet::StallWatchdog& watchdog) {
    return quorlet::read_exact(socket, buffer, watchdog);
  });
}

asio::awaitable<std::error_code> write_within(quorlet::DeviceSocket& socket, std::span<const std::uint8_t> buffer,
                                              std::chrono::steady_clock::duration limit) {
  return quorlet::with_upload_limits(socket, limit, buffer.size(), [&socket, buffer](quorlet::StallWatchdog& watchdog) {
    return quorlet::write_all(socket, buffer, watchdog);
  });
}

class DeviceSocketTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceSocketTest, WholeBuffersCrossInBothDirections) {
  asio::io_context io;
  auto [a, b] = connected(io, GetParam());
  Bytes sent(3 * 1024 * 1024);
  std::iota(sent.begin(), sent.end(), std::uint8_t{0});
  Bytes got(sent.size());
  std::error_code write_error;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { write_error = co_await quorlet::write_all(*a, sent); }, asio::detached);
  EXPECT_FALSE(run(io, quorlet::read_exact(*b, got)));
  EXPECT_FALSE(write_error);
  EXPECT_EQ(got, sent);
}

TEST_P(DeviceSocketTest, ShutdownEndsTheStreamForThePeerAndTheEndStays) {
  asio::io_context io;
  auto [a, b] = connected(io, GetParam());
  const Bytes hello{'h', 'i'};
  EXPECT_FALSE(run(io, quorlet::write_all(*a, hello)));
  EXPECT_FALSE(run(io, a->shutdown()));
  Bytes three(3);
  EXPECT_EQ(run(io, quorlet::read_exact(*b, three)), quorlet::make_error_code(quorlet::StreamErrc::early_eof));
  // Reads after the end report it again at once.
  Bytes one(1);
  EXPECT_EQ(run(io, b->read_some(one)).error(), std::error_code(asio::error::eof));
  EXPECT_EQ(run(io, quorlet::read_exact(*b, one)), quorlet::make_error_code(quorlet::StreamErrc::early_eof));
  // The other direction still works.
  EXPECT_FALSE(run(io, quorlet::write_all(*b, hello)));
  Bytes two(2);
  EXPECT_FALSE(run(io, quorlet::read_exact(*a, two)));
  EXPECT_EQ(two, hello);
}

TEST_P(DeviceSocketTest, ClosedStreamFailsItsOperations) {
  asio::io_context io;
  auto [a, b] = connected(io, GetParam());
  a->close();
  Bytes one(1);
  EXPECT_TRUE(run(io, quorlet::read_exact(*a, one)));
  EXPECT_TRUE(run(io, quorlet::write_all(*a, Bytes{1})));
  EXPECT_EQ(run(io, quorlet::read_exact(*b, one)), quorlet::make_error_code(quorlet::StreamErrc::early_eof));
  EXPECT_EQ(quorlet::make_error_code(quorlet::StreamErrc::early_eof).message(), "early eof");
}

TEST_P(DeviceSocketTest, WritingToAClosedPeerIsAnErrorNotASignal) {
  // With the default disposition, a write that raised SIGPIPE would end the test process.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  asio::io_context io;
  auto [a, b] = connected(io, GetParam());
  b->close();
  // A closed TCP peer answers the first segment with a reset; the writes after it fail.
  const Bytes block(256 * 1024, 0x5A);
  std::error_code error;
  for (int i = 0; i < 16 && !error; ++i) error = run(io, quorlet::write_all(*a, block));
  EXPECT_TRUE(error);
  std::signal(SIGPIPE, previous);
}

TEST_P(DeviceSocketTest, StallLimitBoundsEachStepNotTheWholeTransfer) {
  using namespace std::chrono_literals;
  asio::io_context io;
  const std::error_code stalled(asio::error::timed_out);

  // A peer that sends nothing: the read stalls, and so does a read of a body that stops half-way. A stalled
  // stream is closed, so each case has a pair of its own. Read from plain code on the context and as a task reads
  // (on a strand of its own, which the watchdog then shares).
  Bytes four(4);
  for (const bool on_strand : {false, true}) {
    const auto bounded = [&](asio::awaitable<std::error_code> read) {
      if (!on_strand) return run(io, std::move(read));
      const asio::any_io_executor task_executor = asio::make_strand(asio::any_io_executor(io.get_executor()));
      return run(io, asio::co_spawn(task_executor, std::move(read), asio::use_awaitable));
    };
    {
      auto [a, b] = connected(io, GetParam());
      EXPECT_EQ(bounded(read_within(*a, four, 100ms)), stalled) << on_strand;
    }
    {
      auto [a, b] = connected(io, GetParam());
      EXPECT_FALSE(run(io, quorlet::write_all(*b, Bytes{1, 2})));
      EXPECT_EQ(bounded(read_within(*a, four, 100ms)), stalled) << on_strand;
    }
  }

  // A peer that takes the bytes slowly but steadily: the whole transfer takes far longer than the limit (more
  // than any socket buffer can hold, so the writer waits on the reader).
  auto [c, d] = connected(io, GetParam());
  const Bytes block(32 * 1024 * 1024, 0x5A);
  take_slowly(io, *d, block.size());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(io, write_within(*c, block, 250ms)));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms);

  // A peer that stops taking them: the write stalls once the socket buffers are full.
  auto [a, b] = connected(io, GetParam());
  EXPECT_EQ(run(io, write_within(*a, block, 100ms)), stalled);
}

// An upload goes out in many pieces under one deadline: no byte moved within the connection's limit.
TEST_P(DeviceSocketTest, AnUploadFailsOnlyWhenNoByteMovesWithinTheLimit) {
  using namespace std::chrono_literals;
  asio::io_context io;
  auto [a, b] = connected(io, GetParam());
  quorlet::DeviceConnection connection(std::move(a), "test");
  connection.reply_limit = 250ms;
  const Bytes image(32 * 1024 * 1024, 0x3C);

  // Taken slowly but steadily: the upload takes far longer than the limit and succeeds.
  take_slowly(io, *b, image.size());
  auto start = std::chrono::steady_clock::now();
  const auto slow = run(io, connection.send_raw(image));
  EXPECT_TRUE(slow.has_value()) << slow.error().debug();
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms);

  // Not taken at all: once the socket buffers are full nothing moves, and the upload fails at its deadline.
  start = std::chrono::steady_clock::now();
  const auto stalled = run(io, connection.send_raw(image));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), quorlet::DeviceErrorKind::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_P(DeviceSocketTest, GatherWriteSendsTheBuffersInOrderInOneWrite) {
  asio::io_context io;
  auto [a, b] = connected(io, GetParam());
  const Bytes first{1, 2, 3};
  const Bytes third{4, 5, 6, 7};
  const std::span<const std::uint8_t> pieces[] = {first, {}, third};
  // Small enough for the socket's buffer: taken whole by the one write.
  const auto written = run(io, a->write_gather(pieces));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 7u);
  Bytes got(7);
  EXPECT_FALSE(run(io, quorlet::read_exact(*b, got)));
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6, 7}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceSocketTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });

// Every conversation with a device is request and reply: a TCP stream sends each write at once rather than holding a
// small one back until the peer has acknowledged the last (Nagle's algorithm), which made each request through a
// Wi-Fi tunnel wait for the device's delayed acknowledgement. Both ends of a connection, the connecting one and the
// accepted one (a device connecting to the computer it offers), are made the same way.
TEST(DeviceSocketTcp, SendsEachWriteAtOnce) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket connecting(io);
  connecting.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  const int descriptors[] = {connecting.native_handle(), accepted.native_handle()};
  const DeviceSocketPtr streams[] = {quorlet::make_tcp_socket(std::move(connecting)),
                                     quorlet::make_tcp_socket(std::move(accepted))};
  for (const int fd : descriptors) {
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0) << "descriptor " << fd;
  }
}

// A stream with no gather write of its own writes what write_some takes of the first buffer that is not empty.
TEST(DeviceSocketGather, OtherStreamsWriteTheFirstNonEmptyBuffer) {
  asio::io_context io;
  auto state = std::make_shared<testsupport::ScriptedSocketState>();
  testsupport::ScriptedSocket socket(io.get_executor(), state);
  const Bytes second{8, 9};
  const Bytes third{10};
  const std::span<const std::uint8_t> pieces[] = {{}, second, third};
  const auto written = run(io, socket.write_gather(pieces));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(state->written, second);
}

}  // namespace
