// A pairing that waits for the user's answer on the device has no deadline of its own: a trust prompt left open
// outlasts every limit a device's reply has. Unplugging the device is the user's way out: the command ends with an
// error at once, and its device is free for the next command.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend/pairing.h"
#include "backend/state.h"
#include "quorlet/connection.h"
#include "support/backend_harness.h"
#include "support/devsim.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;
using Ready = FrontendEvent::PairingFileReady;
using Progress = FrontendEvent::PairingProgress;

// A prompt the user neither accepts nor declines while the test runs.
const nlohmann::json kUnanswered = {{"pending", 100000}, {"result", "accept"}};
const nlohmann::json kAccepts = {{"pending", 0}, {"result", "accept"}};

struct WaitCase {
  const char* name;
  PairingMode mode;
  bool needs_tunnels;
  // The progress line sent when the prompt is up.
  std::string_view prompt;
  // The device as the simulator plays it, its trust prompt left open.
  nlohmann::json device;
};

class UserWaits : public testing::TestWithParam<WaitCase> {};

TEST_P(UserWaits, OutlastEveryReplyDeadlineAndEndWhenTheDeviceIsUnplugged) {
  const WaitCase& c = GetParam();
  auto sim = DevSim::start(nlohmann::json{{"devices", {c.device}}});
  if (c.needs_tunnels && !sim->ready().value("tunnels", false))
    GTEST_SKIP() << "tunnels are unavailable: " << sim->ready()["tunnels_unavailable"].dump();
  const std::string udid = c.device["udid"];
  const std::string key = "usb:" + udid;
  BackendHarness backend(sim->usbmuxd_address());
  testsupport::wait_until_listed(backend, key);

  backend.send(BackendCommand::ObtainPairingFile{key, c.mode});
  ASSERT_TRUE(backend.wait_for<Progress>([&](const Progress& p) { return p.key == key && p.text == c.prompt; }, 60s));
  // Longer than any reply may take: still waiting.
  const auto unanswered =
      backend.wait_for<Ready>([&](const Ready& r) { return r.key == key; }, quorlet::kReplyTimeout + 5s);
  ASSERT_FALSE(unanswered) << (unanswered->file ? "a pairing file" : unanswered->file.error());

  const auto unplugged = std::chrono::steady_clock::now();
  sim->control({{"op", "detach"}, {"udid", udid}});
  const auto ended = backend.wait_for<Ready>([&](const Ready& r) { return r.key == key; }, 30s);
  ASSERT_TRUE(ended) << "the command did not end when the device was unplugged";
  EXPECT_FALSE(ended->file);
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 5s);

  // Plugged in again, the device pairs once the user accepts.
  sim->control({{"op", "set_trust"}, {"udid", udid}, {"trust", kAccepts}});
  sim->control({{"op", "attach"}, {"udid", udid}});
  testsupport::wait_until_listed(backend, key);
  backend.send(BackendCommand::ObtainPairingFile{key, c.mode});
  const auto paired = backend.wait_for<Ready>([&](const Ready& r) { return r.key == key; }, 60s);
  ASSERT_TRUE(paired);
  EXPECT_TRUE(paired->file) << paired->file.error();
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, UserWaits,
    testing::Values(WaitCase{"LockdownTrustPrompt",
                             PairingMode::Lockdown,
                             false,
                             pairing::kTrustProgress,
                             {{"udid", "00008110-00000000000E0001"}, {"paired", false}, {"trust", kUnanswered}}},
                    WaitCase{"RemotePairingConsent",
                             PairingMode::Remote,
                             true,
                             pairing::kRemotePairingHints[0],
                             {{"udid", "00008110-00000000000E0002"}, {"trust", kUnanswered}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
