// A command whose device stops answering part-way ends with a clear error at the deadline of the step it was on,
// as the window sends it: a service that says nothing, a reply that stops after its length, a tunnel whose device
// carries no packets. What the step opened is let go, and the same device then answers the next command.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quorlet/connection.h"
#include "support/backend_harness.h"
#include "support/devsim.h"
#include "support/thread_count.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;
using Clock = std::chrono::steady_clock;

constexpr const char* kUdid = "00008110-00000000000F0001";
constexpr const char* kTimeout = "Operation Timeout: the device did not answer";
// The stack's wait for an answer to a connect inside a tunnel.
constexpr auto kTunnelConnectTimeout = 8s;

// Sends a command for `key` and gives the outcome the window is shown for it, or "no answer".
using Command = std::function<TextResult<void>(BackendHarness&, const std::string& key)>;

template <class T>
TextResult<void> outcome(const std::optional<TextResult<T>>& answer) {
  if (!answer) return std::unexpected(std::string("no answer"));
  if (!*answer) return std::unexpected(answer->error());
  return {};
}

TextResult<void> list_apps(BackendHarness& backend, const std::string& key) {
  backend.send(BackendCommand::ListSupportedApps{key, PairingMode::Lockdown});
  auto apps = backend.wait_for<FrontendEvent::SupportedApps>([&](const auto& s) { return s.key == key; }, 60s);
  return outcome(apps ? std::optional(apps->apps) : std::nullopt);
}

// The first status of `row` after selecting the device.
Command status_row(StatusRow row) {
  return [row](BackendHarness& backend, const std::string& key) {
    backend.send(BackendCommand::SelectDevice{key});
    auto status =
        backend.wait_for<FrontendEvent::DeviceStatus>([&](const auto& s) { return s.key == key && s.row == row; }, 60s);
    return outcome(status ? std::optional(status->value) : std::nullopt);
  };
}

Command obtain(PairingMode mode) {
  return [mode](BackendHarness& backend, const std::string& key) {
    backend.send(BackendCommand::ObtainPairingFile{key, mode});
    auto ready = backend.wait_for<FrontendEvent::PairingFileReady>([&](const auto& r) { return r.key == key; }, 60s);
    return outcome(ready ? std::optional(ready->file) : std::nullopt);
  };
}

struct RoadCase {
  const char* name;
  nlohmann::json device;  // the device's settings besides its UDID
  nlohmann::json fault;   // spoils one reply; empty when the device itself is the fault
  Command command;
  Clock::duration deadline;
  std::string text;  // the error shown, or a part of it
  Command next;      // answered as usual afterwards
  bool opens_tunnel = false;
};

class RoadDeadlines : public testing::TestWithParam<RoadCase> {};

TEST_P(RoadDeadlines, EndTheCommandAtTheStepsDeadlineAndLeaveTheDeviceFreeForTheNext) {
  const RoadCase& c = GetParam();
  nlohmann::json device = c.device;
  device["udid"] = kUdid;
  auto sim = DevSim::start(nlohmann::json{{"devices", {device}}});
  const std::string key = std::string("usb:") + kUdid;
  BackendHarness backend(sim->usbmuxd_address());
  testsupport::wait_until_listed(backend, key);
  const testsupport::StartedThreads started;
  if (!c.fault.is_null()) sim->control({{"op", "add_fault"}, {"fault", c.fault}});

  const auto start = Clock::now();
  const auto failed = c.command(backend, key);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(c.text), std::string::npos) << failed.error();
  EXPECT_GE(took, c.deadline);
  EXPECT_LT(took, c.deadline + 5s);
  // A tunnel opened for the command ends with it, and its thread.
  if (c.opens_tunnel) {
    EXPECT_TRUE(started.become(0));
  }

  const auto next = c.next(backend, key);
  EXPECT_TRUE(next) << next.error();
}

nlohmann::json silent(const char* request) { return {{"request", request}, {"action", "silence"}, {"times", 1}}; }

INSTANTIATE_TEST_SUITE_P(
    Steps, RoadDeadlines,
    testing::Values(
        RoadCase{"AppLookupGetsNoAnswer", {}, silent("Lookup"), list_apps, quorlet::kReplyTimeout, kTimeout, list_apps},
        RoadCase{"DeveloperModeReplyStopsAfterItsLength",
                 {},
                 {{"request", "GetValue"},
                  {"match", {{"Key", "DeveloperModeStatus"}}},
                  {"action", "oversized"},
                  {"length", 1000},
                  {"times", 1}},
                 status_row(StatusRow::DeveloperMode),
                 quorlet::kReplyTimeout,
                 kTimeout,
                 status_row(StatusRow::DeveloperMode)},
        RoadCase{"DiskImageQueryGetsNoAnswer",
                 {},
                 silent("CopyDevices"),
                 status_row(StatusRow::DeveloperImage),
                 quorlet::kReplyTimeout,
                 kTimeout,
                 status_row(StatusRow::DeveloperImage)},
        RoadCase{"WifiDebuggingSwitchGetsNoAnswer",
                 {},
                 silent("SetValue"),
                 status_row(StatusRow::WirelessDebugging),
                 quorlet::kReplyTimeout,
                 kTimeout,
                 status_row(StatusRow::WirelessDebugging)},
        // The device answers the tunnel's handshake and then carries nothing through it: the stack's connect to
        // the service table inside gets no answer.
        RoadCase{
            "TunnelCarriesNothing",
            {{"tunnel",
              {{"reply",
                {{"clientParameters", {{"address", "fd00::2"}, {"mtu", 1500}, {"netmask", "ffff:ffff:ffff:ffff::"}}},
                 {"serverAddress", "fd00::1"},
                 {"serverRSDPort", 58783},
                 {"type", "serverHandshakeResponse"}}}}}},
            nullptr,
            obtain(PairingMode::Remote),
            kTunnelConnectTimeout,
            "channel recv timeout",
            obtain(PairingMode::Lockdown),
            true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
