// The multiplexer watcher against a scripted multiplexer on a Unix socket: a notice the multiplexer begins and never
// finishes ends the Listen connection with Timeout, which the watcher reports as any failed Listen connection and
// follows the multiplexer again on a new one; a backend that stops lets go of a silent Listen connection at once, and
// ends the pause before a new try at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "backend/backend.h"
#include "backend/usb.h"
#include "platform/async/channel.h"
#include "platform/async/oneshot.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "support/backend_harness.h"
#include "support/log_capture.h"
#include "support/pairing_keys.h"
#include "support/run_until_done.h"
#include "support/thread_count.h"

namespace {

using namespace std::chrono_literals;
using asio::local::stream_protocol;
using tallowick::backend::usb::DeviceNotice;
using Bytes = std::vector<std::uint8_t>;

Bytes packet(const platform::plist::Dictionary& payload) {
  return quorlet::usbmuxd::usbmuxd_packet_to_bytes(*quorlet::usbmuxd::UsbmuxdPacket::create(payload, 1, 8, 0));
}

// A connection the multiplexer took and the message type of the request it answered there.
struct Accepted {
  std::string request;
  stream_protocol::socket connection;
};

// Takes one request on a new connection and answers it as the multiplexer accepts a Listen request.
asio::awaitable<Accepted> accept_request(stream_protocol::acceptor& acceptor) {
  auto connection = co_await acceptor.async_accept(asio::use_awaitable);
  std::array<std::uint8_t, quorlet::usbmuxd::kPacketHeaderSize> header{};
  co_await asio::async_read(connection, asio::buffer(header), asio::use_awaitable);
  Bytes request(*quorlet::usbmuxd::decode_packet_header(header));
  co_await asio::async_read(connection, asio::buffer(request), asio::use_awaitable);
  const auto payload = quorlet::usbmuxd::decode_packet_payload(request);
  const auto* type = payload ? payload->find("MessageType") : nullptr;
  const Bytes accepted = packet({{"MessageType", "Result"}, {"Number", 0}});
  co_await asio::async_write(connection, asio::buffer(accepted), asio::use_awaitable);
  co_return Accepted{type && type->as_string() ? *type->as_string() : "", std::move(connection)};
}

// Takes one Listen request on a new connection and accepts it.
asio::awaitable<stream_protocol::socket> accept_listen(stream_protocol::acceptor& acceptor) {
  co_return (co_await accept_request(acceptor)).connection;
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
  auto [watching, stop] = platform::async::oneshot_channel<bool>();
  asio::co_spawn(io, begin_a_notice_then_send_it_whole(acceptor, held), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      tallowick::backend::usb::watch(quorlet::usbmuxd::UsbmuxdAddr(quorlet::usbmuxd::UsbmuxdAddr::UnixSocket{path}),
                                     std::move(sender), std::move(stop), 100ms),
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

// The multiplexer is away and the watcher, having said so, pauses before it tries again. A backend that stops then
// ends the watch at once rather than after the pause, and a multiplexer back meanwhile is not connected to again.
TEST(UsbWatch, AStopDuringThePauseBeforeTryingAgainEndsTheWatchAtOnce) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  testsupport::TempDir dir("tallowick-usb-watch");
  const std::string path = (dir.path() / "usbmuxd").string();
  asio::io_context io;
  auto [sender, receiver] = platform::async::unbounded_channel<DeviceNotice>();
  auto [watching, stop] = platform::async::oneshot_channel<bool>();
  std::optional<platform::async::OneshotSender<bool>> held(std::move(watching));
  auto watched = asio::co_spawn(
      io,
      tallowick::backend::usb::watch(quorlet::usbmuxd::UsbmuxdAddr(quorlet::usbmuxd::UsbmuxdAddr::UnixSocket{path}),
                                     std::move(sender), std::move(stop), 1h),
      asio::use_future);
  const auto away = testsupport::run_until_done(io, receiver.receive(), 30s);
  ASSERT_TRUE(away);
  ASSERT_TRUE(away->stopped);

  stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(path));
  held.reset();  // the backend stops
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (watched.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(50ms);
  }
  ASSERT_EQ(watched.wait_for(0s), std::future_status::ready) << "the watch waited out its pause";
  EXPECT_NO_THROW(watched.get());
  acceptor.non_blocking(true);
  stream_protocol::socket connection(io);
  asio::error_code accepted;
  acceptor.accept(connection, accepted);
  EXPECT_EQ(accepted, asio::error::would_block) << "the stopped watcher connected again";
  EXPECT_EQ(log.matching("usbmuxd listen stopped").size(), 1u);
}

// A multiplexer on its own thread that answers every request as it accepts Listen, then says nothing more on that
// connection (a device list asked for that way cannot be read, which the backend only reports).
class SilentMultiplexer {
 public:
  SilentMultiplexer() : acceptor_(io_, stream_protocol::endpoint(path())) {
    asio::co_spawn(io_, accept_every_request(), asio::detached);
    serving_ = std::thread([this] { io_.run(); });
  }
  ~SilentMultiplexer() {
    io_.stop();
    serving_.join();
  }

  std::string address() const { return "UNIX:" + path(); }
  // Whether a Listen request came within `limit`.
  bool listened_within(std::chrono::seconds limit) { return listened_.wait_for(limit) == std::future_status::ready; }
  // How the Listen connection ends, from this side: eof once the other side has closed it.
  std::future<asio::error_code> listen_connection_end() {
    return asio::co_spawn(io_, read_until_closed(*listen_), asio::use_future);
  }

 private:
  std::string path() const { return (dir_.path() / "usbmuxd").string(); }

  asio::awaitable<void> accept_every_request() {
    for (;;) {
      auto accepted = co_await accept_request(acceptor_);
      if (accepted.request != "Listen" || listen_) {
        others_.push_back(std::move(accepted.connection));
        continue;
      }
      listen_.emplace(std::move(accepted.connection));
      listened_promise_.set_value();
    }
  }

  static asio::awaitable<asio::error_code> read_until_closed(stream_protocol::socket& connection) {
    std::array<std::uint8_t, 64> bytes{};
    asio::error_code error;
    while (!error)
      co_await connection.async_read_some(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  testsupport::TempDir dir_{"tallowick-usb-watch"};
  asio::io_context io_;
  stream_protocol::acceptor acceptor_;
  std::optional<stream_protocol::socket> listen_;
  std::vector<stream_protocol::socket> others_;
  std::promise<void> listened_promise_;
  std::future<void> listened_ = listened_promise_.get_future();
  std::thread serving_;
};

// The backend stops while the multiplexer says nothing on the Listen connection: the watcher lets go of the
// connection at once, instead of holding it (and its thread) until the multiplexer next speaks or leaves, and says
// nothing of a stop it made itself.
TEST(UsbWatch, AStoppedBackendClosesItsListenConnectionAtOnceThoughTheMultiplexerSaysNothing) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  SilentMultiplexer multiplexer;
  const testsupport::StartedThreads started;
  auto backend = tallowick::backend::start(testsupport::test_settings(multiplexer.address()), [] {});
  ASSERT_TRUE(multiplexer.listened_within(30s));
  {
    auto stopping = std::move(backend.commands);  // dropped: the backend's main loop ends
  }
  auto end = multiplexer.listen_connection_end();
  ASSERT_EQ(end.wait_for(30s), std::future_status::ready) << "the stopped backend still holds its Listen connection";
  EXPECT_EQ(end.get(), asio::error::eof);
  EXPECT_TRUE(started.become(0));
  EXPECT_TRUE(log.matching("usbmuxd listen stopped").empty());
}

}  // namespace
