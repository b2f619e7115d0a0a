// Pairing with a device on the network through the backend's commands, against devsim's accessory on loopback
// (written apart from ours): the code typed in the dialog, consent, wrong and late codes, cancel, and connects
// that fail.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <thread>

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "backend/host_label.h"
#include "quorlet/connection.h"
#include "support/backend_harness.h"
#include "support/rp_devsim_peer.h"
#include "support/wifi_backend.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::lists;
using Wireless = FrontendEvent::Wireless;

constexpr const char* kUdid = "00008101-000A0B0C0D0E0F10";
constexpr const char* kKey = "rp:00008101-000A0B0C0D0E0F10";

class Accessory : public testsupport::RpDevsimPeer {
 public:
  explicit Accessory(nlohmann::json config)
      : RpDevsimPeer({TALLOWICK_SOURCE_DIR "/devsim/rp_tcp.py", "accessory", "--listen", "127.0.0.1:0"},
                     with_identity(std::move(config))) {}

  DiscoveredDevice discovered() const {
    return DiscoveredDevice{"the name in the list", {asio::ip::address_v4::loopback(), port()}};
  }

 private:
  static nlohmann::json with_identity(nlohmann::json config) {
    config["udid"] = kUdid;
    config["name"] = "Kitchen iPhone";
    return config;
  }
};

nlohmann::json code_mode() { return {{"mode", "code"}, {"code", "123456"}}; }

struct Backend : testsupport::WifiBackend {
  bool asks_for_code() {
    auto status = next_status();
    return status && *status == WirelessStatus{WirelessStatus::EnterCode{host_label()}};
  }
  // The Wi-Fi statuses and device lists that arrive within `duration`.
  std::vector<FrontendEvent> wifi_events_for(std::chrono::milliseconds duration) {
    const std::size_t before = backend.events().size();
    const auto& all = backend.collect_for(duration);
    std::vector<FrontendEvent> out;
    for (std::size_t i = before; i < all.size(); ++i) {
      const auto& event = all[i].value;
      const auto* devices = std::get_if<FrontendEvent::Devices>(&event);
      if (std::holds_alternative<Wireless>(event) || std::holds_alternative<FrontendEvent::PairingFileReady>(event) ||
          (devices && lists(*devices, kKey)))
        out.push_back(all[i]);
    }
    return out;
  }
};

// The events that report a successful pairing, in their order: the list with the device, its file, Paired.
void expect_paired_events(BackendHarness& backend, std::string* file_text = nullptr) {
  auto devices = backend.wait_for<FrontendEvent::Devices>([](const auto& d) { return lists(d, kKey); });
  ASSERT_TRUE(devices.has_value());
  const DeviceEntry expected{kKey, "Kitchen iPhone", DeviceKind::RemotePaired};
  EXPECT_EQ(std::count(devices->devices.begin(), devices->devices.end(), expected), 1);
  auto ready = backend.wait_for<FrontendEvent::PairingFileReady>();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->key, kKey);
  ASSERT_TRUE(ready->file.has_value()) << ready->file.error();
  EXPECT_EQ(ready->file->file_name, "pairingFile.plist");
  EXPECT_NE(ready->file->text.find("<key>alt_irk</key>"), std::string::npos);
  if (file_text) *file_text = ready->file->text;
  auto paired = backend.wait_for<Wireless>();
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->status, WirelessStatus{WirelessStatus::Paired{kKey}});
}

// The value of one key of a remote-pairing file's XML text.
std::string value_of(const std::string& text, const std::string& key) {
  const auto at = text.find("<key>" + key + "</key>");
  if (at == std::string::npos) return {};
  const auto open = text.find('>', text.find('<', at + key.size() + 11));
  return text.substr(open + 1, text.find('<', open) - open - 1);
}

TEST(WirelessPairing, TheCodeTypedInTheDialogPairsTheDevice) {
  Backend b;
  Accessory device(code_mode());
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  ASSERT_TRUE(b.asks_for_code());
  b.backend.send(BackendCommand::SubmitPairingCode{"123456"});
  // Listed under the name the device gave in pair-setup, not the one the list showed.
  expect_paired_events(b.backend);
  EXPECT_TRUE(device.event().contains("paired"));
}

TEST(WirelessPairing, AWrongCodeFailsAndLaterCodesAreDropped) {
  Backend b;
  Accessory device(code_mode());
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  ASSERT_TRUE(b.asks_for_code());
  // Only the first code of a job reaches pair-setup.
  b.backend.send(BackendCommand::SubmitPairingCode{"654321"});
  b.backend.send(BackendCommand::SubmitPairingCode{"123456"});
  auto status = b.next_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, WirelessStatus{WirelessStatus::Failed{"SRP auth failed"}});
  b.backend.send(BackendCommand::SubmitPairingCode{"123456"});
  // Nothing more: no device recorded, no second answer.
  EXPECT_TRUE(b.wifi_events_for(1s).empty());
}

TEST(WirelessPairing, ADeviceThatAsksForConsentPairsWithoutACode) {
  Backend b;
  Accessory device(nlohmann::json{{"mode", "consent"}});
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  ASSERT_TRUE(b.backend.wait_for<Wireless>(
      [](const auto& w) { return w.status == WirelessStatus{WirelessStatus::Paired{kKey}}; }));
  for (const auto& event : b.backend.events()) {
    const auto* wireless = std::get_if<Wireless>(&event.value);
    EXPECT_FALSE(wireless && std::holds_alternative<WirelessStatus::EnterCode>(wireless->status.value));
  }
}

TEST(WirelessPairing, PairingTwiceReplacesTheRecordWithANewKeyPair) {
  Backend b;
  Accessory device(nlohmann::json{{"mode", "consent"}});
  std::string first, second;
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  expect_paired_events(b.backend, &first);
  // The job slot is free again once Paired was sent; a cancel now has nothing to stop.
  b.backend.send(BackendCommand::CancelWirelessPairing{});
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  expect_paired_events(b.backend, &second);  // one entry for the device in the list
  EXPECT_EQ(value_of(first, "identifier"), value_of(second, "identifier"));
  EXPECT_FALSE(value_of(first, "identifier").empty());
  EXPECT_NE(value_of(first, "public_key"), value_of(second, "public_key"));
}

TEST(WirelessPairing, CancelWhileTheCodeIsAwaitedReportsNothingAndFreesTheSlot) {
  Backend b;
  Accessory device(code_mode());
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  ASSERT_TRUE(b.asks_for_code());
  b.backend.send(BackendCommand::CancelWirelessPairing{});
  b.backend.send(BackendCommand::SubmitPairingCode{"123456"});  // nobody waits any more
  EXPECT_TRUE(b.wifi_events_for(1500ms).empty());
  // A new job has a channel of its own.
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  ASSERT_TRUE(b.asks_for_code());
  b.backend.send(BackendCommand::SubmitPairingCode{"123456"});
  expect_paired_events(b.backend);
}

TEST(WirelessPairing, ATrustPromptLeftOpenIsWaitedOnUntilCancelled) {
  Backend b;
  Accessory undecided(nlohmann::json{{"mode", "consent"}, {"consent_seconds", 100000}});
  b.backend.send(BackendCommand::PairWirelessDevice{undecided.discovered()});
  // Longer than any answer of the device may take: the job still waits for the user on the device, and neither
  // fails nor asks for a code.
  for (const auto& event :
       b.wifi_events_for(std::chrono::duration_cast<std::chrono::milliseconds>(quorlet::kReplyTimeout + 5s))) {
    const auto* wireless = std::get_if<Wireless>(&event.value);
    EXPECT_FALSE(wireless && std::holds_alternative<WirelessStatus::Failed>(wireless->status.value));
    EXPECT_FALSE(wireless && std::holds_alternative<WirelessStatus::EnterCode>(wireless->status.value));
  }
  b.backend.send(BackendCommand::CancelWirelessPairing{});
  EXPECT_TRUE(b.wifi_events_for(1500ms).empty());
  // The slot is free for the next job.
  Accessory device(nlohmann::json{{"mode", "consent"}});
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  expect_paired_events(b.backend);
}

TEST(WirelessPairing, ADeviceThatAcceptsAndSaysNothingFailsAtTheReplyDeadlineAndFreesTheSlot) {
  Backend b;
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::address_v4::loopback(), 0});
  const auto start = std::chrono::steady_clock::now();
  b.backend.send(BackendCommand::PairWirelessDevice{DiscoveredDevice{"mute", mute.local_endpoint()}});
  asio::ip::tcp::socket connection(io);
  mute.accept(connection);
  auto status = b.next_status(quorlet::kReplyTimeout + 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, WirelessStatus{WirelessStatus::Failed{"Operation Timeout: the device did not answer"}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, quorlet::kReplyTimeout);
  // The job let its connection go: the end of the stream, not a read that gave up after 10 s.
  const timeval wait{10, 0};
  ::setsockopt(connection.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::array<char, 64> buffer{};
  asio::error_code ended;
  while (!ended) connection.read_some(asio::buffer(buffer), ended);
  EXPECT_EQ(ended, asio::error::eof);
  Accessory device(nlohmann::json{{"mode", "consent"}});
  b.backend.send(BackendCommand::PairWirelessDevice{device.discovered()});
  expect_paired_events(b.backend);
}

// Holds the backend's connection until the test lets it through to the device, so that a code can be submitted
// while the job is still at its handshake.
class HeldConnection {
 public:
  explicit HeldConnection(std::uint16_t device_port)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), device_port_(device_port) {}
  ~HeldConnection() {
    release();
    if (relay_.joinable()) relay_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the backend to connect; from then on the job has its code channel.
  void accept() { acceptor_.accept(host_); }
  void release() {
    if (released_) return;
    released_ = true;
    device_.connect({asio::ip::address_v4::loopback(), device_port_});
    relay_ = std::thread([this] {
      std::thread back([this] { pipe(device_, host_); });
      pipe(host_, device_);
      back.join();
    });
  }

 private:
  static void pipe(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
    std::array<char, 4096> buffer{};
    asio::error_code error;
    for (;;) {
      const std::size_t n = from.read_some(asio::buffer(buffer), error);
      if (error || asio::write(to, asio::buffer(buffer.data(), n), error) != n) break;
    }
    to.shutdown(asio::socket_base::shutdown_send, error);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t device_port_;
  asio::ip::tcp::socket host_{io_};
  asio::ip::tcp::socket device_{io_};
  bool released_ = false;
  std::thread relay_;
};

TEST(WirelessPairing, ACodeSubmittedBeforeItIsAskedForIsUsed) {
  Backend b;
  Accessory device(code_mode());
  HeldConnection held(device.port());
  b.backend.send(
      BackendCommand::PairWirelessDevice{DiscoveredDevice{"held", {asio::ip::address_v4::loopback(), held.port()}}});
  held.accept();
  b.backend.send(BackendCommand::SubmitPairingCode{"123456"});
  b.backend.collect_for(300ms);  // the code reaches the channel
  held.release();
  // The dialog is still asked to show the code entry, and the code already given pairs at once.
  ASSERT_TRUE(b.asks_for_code());
  expect_paired_events(b.backend);
}

TEST(WirelessPairing, AConnectionRefusedFailsAtOnce) {
  Backend b;
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    closed_port = probe.local_endpoint().port();
  }
  b.backend.send(
      BackendCommand::PairWirelessDevice{DiscoveredDevice{"gone", {asio::ip::address_v4::loopback(), closed_port}}});
  auto status = b.next_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, WirelessStatus{WirelessStatus::Failed{"device socket io failed: Connection refused"}});
}

TEST(WirelessPairing, ADeviceThatNeverAcceptsFailsAfterTheConnectDeadline) {
  Backend b;
  // A listener whose queue is full drops further connection attempts, so a connect neither succeeds nor fails.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  std::vector<asio::ip::tcp::socket> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(io);
    queued.back().open(asio::ip::tcp::v4());
    queued.back().non_blocking(true);
    const auto target = full.local_endpoint();
    // Started and left pending: a blocking connect would wait for the dropped ones.
    (void)::connect(queued.back().native_handle(), target.data(), static_cast<socklen_t>(target.size()));
  }
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  b.backend.send(BackendCommand::PairWirelessDevice{DiscoveredDevice{"stuck", full.local_endpoint()}});
  auto status = b.next_status(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3900ms);
  EXPECT_EQ(*status, WirelessStatus{WirelessStatus::Failed{"device socket io failed: Connection timed out"}});
}

}  // namespace
