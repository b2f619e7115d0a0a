// Remote-mode commands open a CoreDeviceProxy tunnel through the backend, as the window sends them: the progress
// lines, devices and handshakes that cannot give a tunnel, and a remote pairing made and validated through
// tunnels of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "backend/pairing.h"
#include "backend/pairing_commands.h"
#include "backend/state.h"
#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;

constexpr const char* kPhone = "00008110-00000000000C0001";
constexpr const char* kOld = "00008110-00000000000C0002";
constexpr const char* kMixed = "00008110-00000000000C0003";
constexpr const char* kSmallMtu = "00008110-00000000000C0004";
constexpr const char* kNoRecord = "00008110-00000000000C0005";
constexpr const char* kSixteen = "00008110-00000000000C0006";
constexpr std::array kDevices = {kPhone, kOld, kMixed, kSmallMtu, kNoRecord, kSixteen};

class TunnelCommands : public testing::Test {
 protected:
  void SetUp() override {
    sim_ = DevSim::start(nlohmann::json{
        {"devices",
         {{{"udid", kPhone}},
          {{"udid", kOld}, {"missing_services", {"com.apple.internal.devicecompute.CoreDeviceProxy"}}},
          {{"udid", kMixed},
           {"tunnel",
            {{"reply",
              {{"clientParameters", {{"address", "10.0.0.2"}, {"mtu", 1500}}}, {"serverAddress", "fd00::1"}}}}}},
          {{"udid", kSmallMtu}, {"tunnel", {{"mtu", 1000}}}},
          {{"udid", kNoRecord}, {"paired", false}},
          {{"udid", kSixteen}, {"product_version", "16.7.2"}}}}});
    backend_.emplace(sim_->usbmuxd_address());
    // Each command needs its device in the list. Events are looked for after the last one found, and a refresh may
    // not come again between two commands, so the first list that holds every device is waited for once, here.
    ASSERT_TRUE(backend_->wait_for<FrontendEvent::Devices>([](const FrontendEvent::Devices& list) {
      return std::ranges::all_of(kDevices, [&](const char* udid) {
        return std::ranges::any_of(list.devices,
                                   [&](const auto& entry) { return entry.key == "usb:" + std::string(udid); });
      });
    }));
  }

  bool tunnels() const { return sim_->ready().value("tunnels", false); }

  backendtest::Answered<ExportedPairingFile> obtain_remote(const std::string& udid) {
    return backendtest::obtain(*backend_, udid, PairingMode::Remote);
  }
  backendtest::Answered<void> validate(const std::string& udid) { return backendtest::validate(*backend_, udid); }

  std::size_t tunnel_requests(const std::string& udid) const {
    return sim_->control({{"op", "requests"}, {"udid", udid}, {"service", "core_device_proxy"}})["requests"].size();
  }

  std::unique_ptr<DevSim> sim_;
  std::optional<BackendHarness> backend_;
};

TEST_F(TunnelCommands, DevicesThatCannotGiveATunnelSaySo) {
  struct Case {
    const char* udid;
    bool needs_tunnels;
    const char* text;
  };
  for (const auto& c : {
           Case{kOld, false,
                "unexpected response from device: the device offers no CoreDeviceProxy service (its system is too old "
                "for tunnels)"},
           Case{kSixteen, false,
                "unexpected response from device: the device offers no CoreDeviceProxy service (its system is too old "
                "for tunnels)"},
           Case{kMixed, false,
                "unexpected response from device: client and server addresses of different IP versions in CDTunnel "
                "handshake response"},
           Case{kSmallMtu, true,
                "unexpected response from device: MTU 1000 is below the IPv6 minimum of 1280 in CDTunnel handshake "
                "response"},
       }) {
    SCOPED_TRACE(c.udid);
    if (c.needs_tunnels && !tunnels()) continue;
    const auto [progress, file] = obtain_remote(c.udid);
    EXPECT_EQ(progress, std::vector<std::string>{state::kOpeningTunnel});
    EXPECT_EQ(file, TextResult<ExportedPairingFile>(std::unexpected(c.text)));
  }
}

TEST_F(TunnelCommands, ADeviceWithoutAStoredPairRecordCannotOpenATunnel) {
  const auto [progress, file] = obtain_remote(kNoRecord);
  EXPECT_EQ(progress, std::vector<std::string>{state::kOpeningTunnel});
  EXPECT_FALSE(file.has_value());
  EXPECT_EQ(tunnel_requests(kNoRecord), 0u);
}

TEST_F(TunnelCommands, ARemotePairingFileIsMadeAndProvedEachThroughATunnelOfItsOwn) {
  if (!tunnels()) GTEST_SKIP() << "tunnels are unavailable: " << sim_->ready()["tunnels_unavailable"].dump();
  const auto [progress, file] = obtain_remote(kPhone);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(progress, (std::vector<std::string>{state::kOpeningTunnel, std::string(pairing::kRemotePairingHints[0]),
                                                std::string(pairing::kRemotePairingHints[1])}));
  EXPECT_EQ(tunnel_requests(kPhone), 1u);

  // The command's tunnel closed with it; a tunnel the device drops is no concern of the next command either.
  sim_->control({{"op", "kill_tunnels"}, {"udid", kPhone}});
  const auto [validation_progress, validated] = validate(kPhone);
  EXPECT_EQ(validated, TextResult<void>()) << (validated ? "" : validated.error());
  EXPECT_EQ(validation_progress, std::vector<std::string>{state::kOpeningTunnel});
  EXPECT_EQ(tunnel_requests(kPhone), 2u);
}

}  // namespace
