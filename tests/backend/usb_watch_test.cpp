// The multiplexer watcher against a scripted multiplexer on a Unix socket: a notice the multiplexer begins and never
// finishes ends the Listen connection with Timeout, which the watcher reports as any failed Listen connection and
// follows the multiplexer again on a new one.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "backend/usb.h"
#include "platform/async/channel.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "support/log_capture.h"
#include "support/pairing_keys.h"
#include "support/run_until_done.h"

namespace {

using namespace std::chrono_literals;
using asio::local::stream_protocol;
using tallowick::backend::usb::DeviceNotice;
using Bytes = std::vector<std::uint8_t>;

Bytes packet(const platform::plist::Dictionary& payload) {
  return quorlet::usbmuxd::usbmuxd_packet_to_bytes(*quorlet::usbmuxd::UsbmuxdPacket::create(payload, 1, 8, 0));
}

// Takes one Listen request on a new connection and accepts it.
asio::awaitable<stream_protocol::socket> accept_listen(stream_protocol::acceptor& acceptor) {
  auto connection = co_await acceptor.async_accept(asio::use_awaitable);
  std::array<std::uint8_t, quorlet::usbmuxd::kPacketHeaderSize> header{};
  co_await asio::async_read(connection, asio::buffer(header), asio::use_awaitable);
  Bytes request(*quorlet::usbmuxd::decode_packet_header(header));
  co_await asio::async_read(connection, asio::buffer(request), asio::use_awaitable);
  const Bytes accepted = packet({{"MessageType", "Result"}, {"Number", 0}});
  co_await asio::async_write(connection, asio::buffer(accepted), asio::use_awaitable);
  co_return connection;
}

// The first Listen connection gets the header of a notice and nothing more; the next one gets the whole notice.
// Connections stay open in `held` until the test ends.
asio::awaitable<void> begin_a_notice_then_send_it_whole(stream_protocol::acceptor& acceptor,
                                                        std::vector<stream_protocol::socket>& held) {
  const Bytes notice = packet({{"MessageType", "Detached"}, {"DeviceID", 5}});
  held.push_back(co_await accept_listen(acceptor));
  co_await asio::async_write(held.back(), asio::buffer(notice.data(), quorlet::usbmuxd::kPacketHeaderSize),
                             asio::use_awaitable);
  held.push_back(co_await accept_listen(acceptor));
  co_await asio::async_write(held.back(), asio::buffer(notice), asio::use_awaitable);
}

TEST(UsbWatch, ANoticeBegunAndNeverFinishedIsReportedAndTheMultiplexerFollowedAgain) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  testsupport::TempDir dir("tallowick-usb-watch");
  const std::string path = (dir.path() / "usbmuxd").string();
  asio::io_context io;
  stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(path));
  std::vector<stream_protocol::socket> held;
  auto [sender, receiver] = platform::async::unbounded_channel<DeviceNotice>();
  asio::co_spawn(io, begin_a_notice_then_send_it_whole(acceptor, held), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      tallowick::backend::usb::watch(quorlet::usbmuxd::UsbmuxdAddr(quorlet::usbmuxd::UsbmuxdAddr::UnixSocket{path}),
                                     std::move(sender), 100ms),
      asio::detached);

  const auto stopped = testsupport::run_until_done(io, receiver.receive(), 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->stopped, "usbmuxd listen stopped: Operation Timeout: the device did not answer");
  // The stall limit ended it, counted from the notice's first byte.
  EXPECT_GE(took, quorlet::usbmuxd::kMultiplexerReplyTimeout);
  EXPECT_LT(took, quorlet::usbmuxd::kMultiplexerReplyTimeout * 2);
  EXPECT_EQ(log.matching("usbmuxd listen stopped: Operation Timeout: the device did not answer").size(), 1u);

  // Back on a new connection: the change that may have come meanwhile, then the notice.
  for (int i = 0; i < 2; ++i) {
    const auto notice = testsupport::run_until_done(io, receiver.receive(), 10s);
    ASSERT_TRUE(notice);
    EXPECT_FALSE(notice->stopped);
  }
  EXPECT_EQ(log.matching("usbmuxd is back").size(), 1u);
  EXPECT_EQ(held.size(), 2u);
}

}  // namespace
