// The command loop against the simulator: one device's commands wait for each other, different devices' do not,
// and commands sent before the backend is up are all handled.
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;
using Ready = FrontendEvent::PairingFileReady;

const std::string kA = "00008110-000A";
const std::string kB = "00008110-000B";

struct Fixture {
  std::unique_ptr<DevSim> sim =
      DevSim::start({{"devices", {{{"udid", kA}, {"name", "a"}}, {{"udid", kB}, {"name", "b"}}}}});
  BackendHarness backend{sim->usbmuxd_address()};

  Fixture() {
    // The start refresh and one per greeting notice: after these the pair-record reads are the commands' own.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(backend.wait_for<FrontendEvent::Devices>());
  }

  // The next stored-record read for `udid` is answered only after `seconds`.
  void delay_pair_record(const std::string& udid, double seconds) {
    sim->control({{"op", "add_fault"},
                  {"fault", {{"request", "ReadPairRecord"}, {"udid", udid}, {"delay", seconds}, {"times", 1}}}});
  }

  std::vector<std::string> ready_keys(std::size_t count) {
    std::vector<std::string> keys;
    while (keys.size() < count) {
      auto ready = backend.wait_for<Ready>({}, 20s);
      if (!ready) break;
      EXPECT_TRUE(ready->file.has_value()) << ready->file.error();
      keys.push_back(ready->key + (ready->file ? "" : "!"));
    }
    return keys;
  }
};

TEST(CommandLoop, CommandsForOneDeviceRunOneAfterTheOther) {
  Fixture f;
  f.delay_pair_record(kA, 2.0);
  f.backend.send(BackendCommand::ObtainPairingFile{"usb:" + kA, PairingMode::Lockdown});
  std::this_thread::sleep_for(200ms);  // the first command holds the device before the second asks
  f.backend.send(BackendCommand::InstallPairingFile{"usb:" + kA, SupportedApp{"Nowhere", "com.example.none", "f"}});
  // The install has no delay of its own; it can only answer second if it waited for the first command.
  std::vector<std::size_t> kinds;
  for (int i = 0; i < 2; ++i) {
    auto event = f.backend.wait_for(
        [](const FrontendEvent& e) {
          return std::holds_alternative<Ready>(e.value) ||
                 std::holds_alternative<FrontendEvent::InstallResult>(e.value);
        },
        20s);
    ASSERT_TRUE(event.has_value());
    kinds.push_back(event->value.index());
  }
  EXPECT_EQ(kinds, (std::vector<std::size_t>{FrontendEvent::Variant(Ready{}).index(),
                                             FrontendEvent::Variant(FrontendEvent::InstallResult{}).index()}));
}

TEST(CommandLoop, CommandsForTwoDevicesOverlap) {
  Fixture f;
  f.delay_pair_record(kA, 2.0);
  f.backend.send(BackendCommand::ObtainPairingFile{"usb:" + kA, PairingMode::Lockdown});
  std::this_thread::sleep_for(200ms);
  f.backend.send(BackendCommand::ObtainPairingFile{"usb:" + kB, PairingMode::Lockdown});
  // B does not wait for A's slow device.
  EXPECT_EQ(f.ready_keys(2), (std::vector<std::string>{"usb:" + kB, "usb:" + kA}));
}

TEST(CommandLoop, APairingFileAnswerCarriesItsRequestsNumber) {
  // The window tells an answer it still awaits from one to a request the user has since cancelled.
  Fixture f;
  f.backend.send(BackendCommand::ObtainPairingFile{"usb:" + kA, PairingMode::Lockdown, 7});
  f.backend.send(BackendCommand::ObtainPairingFile{"usb:gone", PairingMode::Lockdown, 8});
  std::map<std::string, std::pair<std::uint64_t, bool>> answers;  // key → request, file made
  for (int i = 0; i < 2; ++i) {
    auto ready = f.backend.wait_for<Ready>({}, 20s);
    ASSERT_TRUE(ready.has_value());
    answers[ready->key] = {ready->request, ready->file.has_value()};
  }
  EXPECT_EQ(answers, (std::map<std::string, std::pair<std::uint64_t, bool>>{{"usb:" + kA, {7, true}},
                                                                            {"usb:gone", {8, false}}}));
}

TEST(CommandLoop, CommandsSentBeforeTheBackendIsUpAreAllHandled) {
  auto sim = DevSim::start({{"devices", nlohmann::json::array()}});
  BackendHarness backend(sim->usbmuxd_address());
  for (int i = 0; i < 5; ++i) backend.send(BackendCommand::SelectDevice{"usb:gone-" + std::to_string(i)});
  std::set<std::string> answered;
  for (int i = 0; i < 5; ++i) {
    auto status = backend.wait_for<FrontendEvent::DeviceStatus>();
    ASSERT_TRUE(status.has_value());
    answered.insert(status->key);
  }
  EXPECT_EQ(answered.size(), 5u);
}

TEST(CommandLoop, ACodeOrACancelWithNoWifiJobAnswersNothing) {
  auto sim = DevSim::start({{"devices", nlohmann::json::array()}});
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<FrontendEvent::Devices>());
  backend.send(BackendCommand::SubmitPairingCode{"123456"});
  backend.send(BackendCommand::CancelWirelessPairing{});
  backend.send(BackendCommand::SubmitPairingCode{"123456"});
  std::vector<WirelessStatus> answers;
  for (const auto& event : backend.collect_for(1s)) {
    if (const auto* wireless = std::get_if<FrontendEvent::Wireless>(&event.value)) answers.push_back(wireless->status);
  }
  EXPECT_TRUE(answers.empty());
}

TEST(CommandLoop, ACancelOfAPairingFileWithNoneUnderWayAnswersNothing) {
  auto sim = DevSim::start({{"devices", nlohmann::json::array()}});
  BackendHarness backend(sim->usbmuxd_address());
  ASSERT_TRUE(backend.wait_for<FrontendEvent::Devices>());
  // Not even "device not found": a cancel is no operation the window waits on.
  backend.send(BackendCommand::CancelPairingFile{"usb:gone"});
  for (const auto& event : backend.collect_for(1s)) {
    EXPECT_FALSE(std::holds_alternative<FrontendEvent::PairingProgress>(event.value));
    EXPECT_FALSE(std::holds_alternative<Ready>(event.value));
  }
}

}  // namespace
