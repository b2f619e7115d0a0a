// Each handshake that opens a road to a device ends with Timeout at its own deadline when the device accepts the
// connection and then says nothing, begins its answer and stops, or sends a byte now and then for ever: the deadline
// covers the whole step, not each read. The step then lets its connection go.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quorlet/connection.h"
#include "quorlet/remote_pairing/host_info.h"
#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet/remote_pairing/responder.h"
#include "quorlet/remote_pairing/socket.h"
#include "quorlet/remote_pairing/tunnel.h"
#include "quorlet/services/rsd.h"
#include "quorlet/tunnel.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using quorlet::DeviceErrorKind;
using quorlet::DeviceSocketPtr;
using quorlet::Result;

template <class T>
Result<void> outcome(Result<T> result) {
  if (!result) return error_of(result);
  return {};
}

struct Step {
  const char* name;
  Clock::duration deadline;
  // The first bytes of an answer: a header that announces more than ever follows.
  Bytes answer_start;
  // The step over the host's end of the connection, which it owns.
  std::function<asio::awaitable<Result<void>>(DeviceSocketPtr)> run;
};

enum class Fault { Silent, StopsAfterTheHeader, TricklesForEver };

// The device's end: takes whatever the host writes and answers as the fault says, until the host lets go.
class Device {
 public:
  Device(asio::local::stream_protocol::socket socket, Fault fault, Bytes answer_start)
      : socket_(std::move(socket)), fault_(fault), answer_start_(std::move(answer_start)) {}

  asio::awaitable<void> serve() {
    asio::co_spawn(socket_.get_executor(), answer(), asio::detached);
    Bytes buffer(4096);
    for (;;) {
      std::error_code ec;
      co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    released = Clock::now();
    gone_ = true;
  }

  std::optional<Clock::time_point> released;

 private:
  asio::awaitable<void> answer() {
    std::error_code ec;
    if (fault_ == Fault::Silent) co_return;
    co_await asio::async_write(socket_, asio::buffer(answer_start_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || fault_ == Fault::StopsAfterTheHeader) co_return;
    asio::steady_timer pause(socket_.get_executor());
    const std::uint8_t byte = ' ';
    while (!gone_) {
      pause.expires_after(200ms);
      co_await pause.async_wait(asio::use_awaitable);
      co_await asio::async_write(socket_, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::local::stream_protocol::socket socket_;
  Fault fault_;
  Bytes answer_start_;
  bool gone_ = false;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  Fault fault;
  const char* name;
  std::unique_ptr<Device> device;
  std::optional<Result<void>> result;
  Clock::time_point ended;
};

asio::awaitable<void> run_step(const Step& step, Case& c, DeviceSocketPtr socket) {
  c.result = co_await step.run(std::move(socket));
  c.ended = Clock::now();
}

class HandshakeDeadlines : public testing::TestWithParam<Step> {};

TEST_P(HandshakeDeadlines, EndTheStepWithTimeoutWhateverTheDeviceLeavesHalfDone) {
  const Step& step = GetParam();
  asio::io_context io;
  std::array<Case, 3> cases{Case{Fault::Silent, "silent", nullptr, std::nullopt, {}},
                            Case{Fault::StopsAfterTheHeader, "stops after the header", nullptr, std::nullopt, {}},
                            Case{Fault::TricklesForEver, "trickles for ever", nullptr, std::nullopt, {}}};
  // All three at once: each waits out the same deadline.
  const auto start = Clock::now();
  for (auto& c : cases) {
    asio::local::stream_protocol::socket host(io), device(io);
    asio::local::connect_pair(host, device);
    c.device = std::make_unique<Device>(std::move(device), c.fault, step.answer_start);
    asio::co_spawn(io, c.device->serve(), asio::detached);
    asio::co_spawn(io, run_step(step, c, quorlet::make_unix_socket(std::move(host))), asio::detached);
  }
  const auto give_up = start + step.deadline + 20s;
  const auto all_released = [&] {
    for (const auto& c : cases)
      if (!c.result || !c.device->released) return false;
    return true;
  };
  while (!all_released() && Clock::now() < give_up) io.run_one_for(50ms);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.result.has_value()) << "the step did not end";
    ASSERT_FALSE(*c.result);
    EXPECT_EQ(c.result->error().kind(), DeviceErrorKind::Timeout) << c.result->error().debug();
    EXPECT_GE(c.ended - start, step.deadline);
    EXPECT_LT(c.ended - start, step.deadline + 3s);
    ASSERT_TRUE(c.device->released.has_value()) << "the connection was kept";
    EXPECT_LT(*c.device->released - c.ended, 1s);
  }
}

const std::array<std::uint8_t, 32> kPsk{};

INSTANTIATE_TEST_SUITE_P(
    Roads, HandshakeDeadlines,
    testing::Values(
        // "CDTunnel" and a body of 1000 bytes.
        Step{"CoreDeviceProxyTunnel", quorlet::tunnel::kHandshakeTimeout,
             concat(text(quorlet::tunnel::kMagic), {0x03, 0xE8}),
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               co_return outcome(co_await quorlet::tunnel::client_handshake(*socket));
             }},
        // A handshake record of 16,000 bytes.
        Step{"TlsPskTunnel",
             quorlet::remote_pairing::kTlsPskHandshakeTimeout,
             {0x16, 0x03, 0x03, 0x3E, 0x80},
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               co_return outcome(co_await quorlet::remote_pairing::tls_psk_handshake(std::move(socket), kPsk));
             }},
        // A SETTINGS frame of 16,000 bytes.
        Step{"RsdOverRemoteXpc",
             quorlet::services::kRsdHandshakeTimeout,
             {0x00, 0x3E, 0x80, 0x04, 0x00, 0, 0, 0, 0},
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               co_return outcome(co_await quorlet::services::RsdHandshake::create(std::move(socket)));
             }},
        // "RPPairing" and a body of 60,000 bytes.
        Step{"RemotePairingClientHandshake", quorlet::kReplyTimeout, concat(text("RPPairing"), {0xEA, 0x60}),
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               quorlet::remote_pairing::RemotePairingClient<quorlet::remote_pairing::RpPairingSocket> client(
                   quorlet::remote_pairing::RpPairingSocket(std::move(socket), "host"), "tallowick-test");
               co_return outcome(co_await client.attempt_pair_verify());
             }},
        Step{"PairableHostHandshake", quorlet::kReplyTimeout, concat(text("RPPairing"), {0xEA, 0x60}),
             [](DeviceSocketPtr socket) -> asio::awaitable<Result<void>> {
               quorlet::remote_pairing::RemotePairingResponder responder(
                   quorlet::remote_pairing::RpPairingSocket(std::move(socket), "device"),
                   quorlet::remote_pairing::HostInfo::make("tallowick-test", "Mac17,7"));
               co_return co_await responder.handshake();
             }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
