// The two passes of a remote pairing over USB against devsim's untrusted tunnel service on loopback (each pass a
// new RemoteXPC connection, as through a tunnel): the progress lines, how often pair-setup runs, the file that
// comes back, and the failures that end the call; then validation of such a file by pair-verify alone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <asio/ip/address_v4.hpp>

#include "backend/host_label.h"
#include "backend/pairing.h"
#include "platform/async/channel.h"
#include "support/rp_devsim_peer.h"
#include "support/run_until_done.h"

namespace {

using namespace tallowick::backend;
using quorlet::DeviceError;
using quorlet::remote_pairing::RemotePairingError;
using quorlet::remote_pairing::RpPairingFile;

// Runs the simulated service for one test, hands out connections to it and counts them, so that a
// test can tell how many passes were made.
class TunnelService : public testsupport::RpDevsimPeer {
 public:
  explicit TunnelService(const nlohmann::json& config)
      : RpDevsimPeer({TALLOWICK_SOURCE_DIR "/devsim/rp_xpc.py", "--listen", "127.0.0.1:0"}, config) {}

  // The function returned keeps a pointer to this object and a reference to the io_context, so
  // both must outlive each coroutine it starts. Every call opens a new TCP connection, and an
  // error in creating the client or opening its channels comes back as the result.
  pairing::TunnelServiceConnect connector(asio::io_context& io) {
    return [this, &io]() -> asio::awaitable<quorlet::Result<pairing::TunnelServiceClient>> {
      // Counted before the connect, so an attempt that fails later is counted too.
      ++connections;
      asio::ip::tcp::socket socket(io);
      socket.connect({asio::ip::address_v4::loopback(), port()});
      auto connection = co_await quorlet::xpc::RemoteXpcClient::create(quorlet::make_tcp_socket(std::move(socket)));
      if (!connection) co_return error_of(connection);
      // The channels have to be open before the connection is moved into the pairing socket, which
      // takes it over.
      if (auto opened = co_await connection->open_channels(); !opened) co_return error_of(opened);
      co_return pairing::TunnelServiceClient(quorlet::remote_pairing::RemoteXpcPairingSocket(std::move(*connection)),
                                             host_label());
    };
  }

  // The names of the events devsim printed, until (and with) the one named `last`.
  std::vector<std::string> events_until(const std::string& last) {
    std::vector<std::string> names;
    for (;;) {
      // Each event read is used up, so a later call sees only what devsim printed afterwards.
      auto event = this->event();
      names.push_back(event.begin().key());
      if (names.back() == last) return names;
    }
  }

  int connections = 0;
};

// What one pair_remote call returned, with the texts of its progress lines in the order they were
// sent.
struct Outcome {
  quorlet::Result<RpPairingFile> result;
  std::vector<std::string> progress;
};

// Runs pair_remote to its end on the given io_context, for at most 20 seconds, and only then
// collects the events.
Outcome pair(asio::io_context& io, pairing::TunnelServiceConnect connect) {
  // The channel is unbounded because nothing reads it while the pairing runs: the lines wait there
  // until the loop below drains them.
  auto [tx, rx] = platform::async::unbounded_channel<FrontendEvent>();
  frontend::Frontend frontend(tx, [] {});
  Outcome run{testsupport::run_until_done(io, pairing::pair_remote(std::move(connect), frontend, {"usb:RP-1"}),
                                          std::chrono::seconds(20)),
              {}};
  while (auto event = rx.try_receive()) {
    const auto* progress = std::get_if<FrontendEvent::PairingProgress>(&event->value);
    // Any event other than a progress line is a failure, but the loop goes on so that the
    // remaining lines are still collected.
    EXPECT_NE(progress, nullptr);
    if (!progress) continue;
    EXPECT_EQ(progress->key, "usb:RP-1");
    run.progress.push_back(progress->text);
  }
  return run;
}

// One line for each pass, in order. A call that fails in its first pass shows only the first of
// them.
const std::vector<std::string> kBothPasses = {"Trust this computer on your device", "Saving the pairing on the device"};

TEST(PairRemote, PairsInPassOneAndVerifiesInPassTwo) {
  asio::io_context io;
  TunnelService device(nlohmann::json{{"trust", {{"pending", 0}, {"result", "accept"}}}});
  const Outcome run = pair(io, device.connector(io));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().debug();
  EXPECT_EQ(run.progress, kBothPasses);
  // One connection for each pass, so the second does not reuse the first.
  EXPECT_EQ(device.connections, 2);
  EXPECT_EQ(run.result->alt_irk(), device.alt_irk());
  // The identifier is derived from the host label alone, which is why the second call below gets
  // the same one although its keys are new.
  EXPECT_EQ(run.result->identifier(), quorlet::remote_pairing::uuid_v3_dns(host_label()));
  // A single "paired" before "verified" shows that the second pass proved the new file without
  // another pair-setup.
  EXPECT_EQ(device.events_until("verified"), (std::vector<std::string>{"paired", "verified"}));

  // A second call: the same identifier, new keys.
  const Outcome again = pair(io, device.connector(io));
  ASSERT_TRUE(again.result.has_value());
  EXPECT_EQ(again.result->identifier(), run.result->identifier());
  EXPECT_NE(again.result->public_key(), run.result->public_key());
}

TEST(PairRemote, PairsAgainWhenPassTwoCannotVerify) {
  asio::io_context io;
  // The device proves itself with the wrong identity, so pair-verify fails in the second pass and
  // pair-setup has to run again, after which the call still succeeds.
  TunnelService device(nlohmann::json{{"forge_verify_identity", true}});
  const Outcome run = pair(io, device.connector(io));
  ASSERT_TRUE(run.result.has_value()) << run.result.error().debug();
  EXPECT_EQ(run.progress, kBothPasses);
  EXPECT_EQ(device.events_until("paired"), (std::vector<std::string>{"paired"}));
  EXPECT_EQ(device.event().begin().key(), "paired");  // pass 2's pair-setup
}

TEST(PairRemote, FailuresEndTheCallAfterTheFirstProgressLine) {
  {
    asio::io_context io;
    // The refusal comes in the first pass, and the single connection counted below shows that no
    // second pass is tried.
    TunnelService device(nlohmann::json{{"trust", {{"pending", 0}, {"result", "UserDeniedPairing"}}}});
    const Outcome run = pair(io, device.connector(io));
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(),
              DeviceError::remote_pairing(RemotePairingError::pairing_rejected("UserDeniedPairing")));
    EXPECT_EQ(run.progress, std::vector<std::string>{kBothPasses[0]});
    EXPECT_EQ(device.connections, 1);
  }
  {
    asio::io_context io;
    int connects = 0;
    // The connector itself fails here. The first progress line is still expected, so it is sent
    // before the connection is made, and one call means no retry.
    const Outcome run = pair(io, [&connects]() -> asio::awaitable<quorlet::Result<pairing::TunnelServiceClient>> {
      ++connects;
      co_return std::unexpected(DeviceError::service_not_found());
    });
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), DeviceError::service_not_found());
    EXPECT_EQ(run.progress, std::vector<std::string>{kBothPasses[0]});
    EXPECT_EQ(connects, 1);
  }
}

TEST(VerifyRemote, ProvesOnlyAFileTheDeviceKnowsAndCanProveItselfTo) {
  const auto pair_verify_failed = DeviceError::remote_pairing(RemotePairingError::pair_verify_failed());
  // Each row sets up a device, pairs with it and then verifies the file. The expected result is
  // success only for the device that keeps the pairing and signs with its own key.
  const struct {
    const char* name;
    nlohmann::json device;
    quorlet::Result<void> want;
  } cases[] = {
      {"known", nlohmann::json::object(), {}},
      {"forgotten by the device", {{"forget_pairings", true}}, std::unexpected(pair_verify_failed)},
      {"device signs with another key", {{"forge_verify_identity", true}}, std::unexpected(pair_verify_failed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TunnelService device(c.device);
    const Outcome made = pair(io, device.connector(io));
    ASSERT_TRUE(made.result.has_value()) << made.result.error().debug();
    // Pairing has already used connections, so the count is taken here. Verification must add
    // exactly one, whether it succeeds or fails.
    const int connections = device.connections;
    EXPECT_EQ(testsupport::run_until_done(io, pairing::verify_remote(device.connector(io), *made.result),
                                          std::chrono::seconds(20)),
              c.want);
    EXPECT_EQ(device.connections, connections + 1);
  }
}

}  // namespace
