// Both Wi-Fi pairing roads through the backend's commands against devsim's Wi-Fi device, which lives in a device
// namespace joined to the test's by a veth pair: the device found by multicast DNS and paired with the code it
// shows, and the device pairing with this computer's offer through the advertisement. Needs root.
#include <thread>

#include <gtest/gtest.h>

#include "backend/host_label.h"
#include "support/backend_harness.h"
#include "support/devsim.h"
#include "support/netns_fixture.h"
#include "support/wifi_backend.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;
using testsupport::lists;
using Wireless = FrontendEvent::Wireless;

// The key repeats the identifier behind an "rp:" prefix, and the three constants are compared
// whole with what the backend reports, so a change to kTv has to be made in kKey as well.
constexpr const char* kTv = "00008120-00000000000A7EE5";
constexpr const char* kKey = "rp:00008120-00000000000A7EE5";
constexpr const char* kName = "Den Apple TV";

// The base class provides the joined network, and this fixture puts a simulated device on one side
// and a backend on the other. The backend is declared after the simulator, so it is destroyed
// first and its device outlasts it.
class WirelessDevsim : public testsupport::BackendNetnsTest {
 protected:
  void SetUp() override {
    BackendNetnsTest::SetUp();
    // A skip in the base's SetUp returns from that function alone. Without this check the rest of
    // this one would still run.
    if (IsSkipped()) return;
    const nlohmann::json device{{"udid", kTv},
                                {"name", kName},
                                {"connection", "none"},
                                {"product_type", "AppleTV14,1"},
                                {"remote_pairing", {{"identifier", "5b0c7d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e"}}},
                                {"wifi", {{"address", net_->device_ip}, {"manual_pairing", true}}}};
    sim_ = testsupport::start_devsim_in_device(*net_, {{"devices", {device}}});
    // A fatal failure returns from SetUp here, before the next line dereferences sim_.
    ASSERT_TRUE(sim_) << "devsim did not start in the device namespace";
    backend_.emplace(backend_settings(sim_->usbmuxd_address()));
  }

  // Takes the next wireless status, whatever it is, so a test that calls this repeatedly also
  // checks the order of the statuses. A timeout gives nullopt, which compares unequal to an
  // expected status and fails the check.
  std::optional<WirelessStatus> next_status(std::chrono::milliseconds limit = 15s) {
    auto event = backend_->wait_for<Wireless>({}, limit);
    if (!event) return std::nullopt;
    return event->status;
  }
  // The code the device shows while it pairs, once it shows one.
  std::string device_code() {
    // 250 tries with 20 ms between them give the device at least five seconds. After that the
    // result is an empty string, which the callers have to allow for.
    for (int i = 0; i < 250; ++i) {
      auto shown = sim_->control({{"op", "wifi_code"}, {"udid", kTv}})["code"];
      if (shown.is_string()) return shown.get<std::string>();
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  // Both roads must end in the same way: the device is listed, its pairing file arrives, and then
  // the Paired status. The assertions here leave this helper but not the test that called it.
  void expect_recorded() {
    auto devices = backend_->wait_for<FrontendEvent::Devices>([](const auto& d) { return lists(d, kKey); }, 15s);
    ASSERT_TRUE(devices.has_value());
    // Counting the whole entry checks key, name and kind together, and a device listed twice fails
    // as surely as one that is missing.
    EXPECT_EQ(std::count(devices->devices.begin(), devices->devices.end(),
                         DeviceEntry{kKey, kName, DeviceKind::RemotePaired}),
              1);
    auto ready = backend_->wait_for<FrontendEvent::PairingFileReady>();
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->key, kKey);
    EXPECT_TRUE(ready->file.has_value());
    EXPECT_EQ(next_status(), std::optional<WirelessStatus>(WirelessStatus::Paired{kKey}));
  }
  // Reads the simulator's own record of the pairing, so that a test can compare the device's side
  // with what the backend reported.
  nlohmann::json device_events(const char* kind) {
    return sim_->control(
        {{"op", "requests"}, {"udid", kTv}, {"service", "remote_pairing"}, {"request", kind}})["requests"];
  }

  std::unique_ptr<DevSim> sim_;
  std::optional<BackendHarness> backend_;
};

TEST_F(WirelessDevsim, ADiscoveredDeviceIsPairedWithTheCodeItShowsAndReachedOverWifi) {
  // The emptiness check has to come first, since front() on an empty list is undefined. Waiting
  // for the name as well passes over earlier lists that don't start with this device.
  auto listed = backend_->wait_for<FrontendEvent::DiscoveredDevices>(
      [](const auto& d) { return !d.devices.empty() && d.devices.front().name == kName; }, 20s);
  ASSERT_TRUE(listed.has_value());
  backend_->send(BackendCommand::PairWirelessDevice{listed->devices.front()});
  EXPECT_EQ(next_status(), std::optional<WirelessStatus>(WirelessStatus::EnterCode{host_label()}));
  const std::string code = device_code();
  // device_code() returns an empty string on a timeout, and this stops the test before such a code
  // is submitted.
  ASSERT_EQ(code.size(), 6u);
  backend_->send(BackendCommand::SubmitPairingCode{code});
  expect_recorded();
  EXPECT_EQ(device_events("paired").size(), 1u);

  // The pairing has been checked in full by now, so where tunnels are missing just the selection
  // is left out. A failure recorded earlier still fails the test.
  if (!sim_->ready().value("tunnels", false)) GTEST_SKIP() << "tunnels are unavailable: selection is not tried";
  auto info = backend_->ask<FrontendEvent::DeviceInfo>(BackendCommand::SelectDevice{kKey}, kKey, 30s);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->info.has_value()) << info->info.error();
  EXPECT_EQ(info->info->udid, kTv);
  EXPECT_EQ(info->info->model, "AppleTV14,1");
}

TEST_F(WirelessDevsim, AWrongCodeLeavesTheDeviceUnpaired) {
  auto listed =
      backend_->wait_for<FrontendEvent::DiscoveredDevices>([](const auto& d) { return !d.devices.empty(); }, 20s);
  ASSERT_TRUE(listed.has_value());
  backend_->send(BackendCommand::PairWirelessDevice{listed->devices.front()});
  ASSERT_TRUE(next_status().has_value());  // the code is asked for
  const std::string code = device_code();
  // Picks a code that cannot be the right one: a shown 482913 is answered with 000000, and a shown
  // 000000 with 111111.
  backend_->send(BackendCommand::SubmitPairingCode{code == "000000" ? "111111" : "000000"});
  auto status = next_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, WirelessStatus{WirelessStatus::Failed{"SRP auth failed"}});
  // The device must have seen the attempt fail as well, and must not have recorded a pairing
  // beside it.
  EXPECT_EQ(device_events("setup_failed").size(), 1u);
  EXPECT_TRUE(device_events("paired").empty());
}

TEST_F(WirelessDevsim, TheDevicePairsWithThisComputersOfferThroughItsAdvertisement) {
  backend_->send(BackendCommand::OfferWirelessPairing{});
  // The offer has to be up before the device is told to look for it, so this status is awaited
  // before pair_host is sent.
  EXPECT_EQ(next_status(), std::optional<WirelessStatus>(WirelessStatus::Offering{host_label()}));
  // The device finds the offer by browsing on its own network, connects and waits for the code to be typed.
  sim_->control({{"op", "pair_host"}, {"udid", kTv}});
  // The device has to browse and connect first, hence a longer limit than the default of 15
  // seconds.
  EXPECT_EQ(next_status(20s), std::optional<WirelessStatus>(WirelessStatus::DeviceConnected{}));
  auto shown = next_status();
  ASSERT_TRUE(shown.has_value());
  const auto* code = std::get_if<WirelessStatus::ShowCode>(&shown->value);
  // Fatal, because the next line reads the code through this pointer, which is null for another
  // kind of status.
  ASSERT_NE(code, nullptr);
  sim_->control({{"op", "type_code"}, {"udid", kTv}, {"code", code->code}});
  expect_recorded();
  const auto paired = device_events("paired");
  ASSERT_EQ(paired.size(), 1u);
  // The name and model are those the device received during pairing, so this checks what the
  // computer said about itself.
  EXPECT_EQ(paired[0]["message"]["name"], host_label()) << paired.dump();
  EXPECT_EQ(paired[0]["message"]["model"], "Mac17,7");
}

}  // namespace
