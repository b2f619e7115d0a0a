// A pairing that waits for the user's answer on the device has no deadline of its own: a trust prompt left open
// outlasts every limit a device's reply has. Cancel in the window is the user's way out, and so is unplugging the
// device: the command ends at once, lets go of the device, and its device is free for the next command.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "backend/pairing.h"
#include "backend/state.h"
#include "quorlet/connection.h"
#include "support/backend_harness.h"
#include "support/devsim.h"
#include "support/thread_count.h"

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

// The case's device, listed by a backend of the test's own.
class UserWaits : public testing::TestWithParam<WaitCase> {
 protected:
  void SetUp() override {
    const WaitCase& c = GetParam();
    sim = DevSim::start(nlohmann::json{{"devices", {c.device}}});
    if (c.needs_tunnels && !sim->ready().value("tunnels", false))
      GTEST_SKIP() << "tunnels are unavailable: " << sim->ready()["tunnels_unavailable"].dump();
    udid = c.device["udid"];
    key = "usb:" + udid;
    backend.emplace(sim->usbmuxd_address());
    testsupport::wait_until_listed(*backend, key);
  }

  // Asks for a pairing file, numbered kRequest, until the device shows its prompt.
  static constexpr std::uint64_t kRequest = 4;
  void bring_up_the_prompt() {
    backend->send(BackendCommand::ObtainPairingFile{key, GetParam().mode, kRequest});
    ASSERT_TRUE(backend->wait_for<Progress>(
        [&](const Progress& p) { return p.key == key && p.text == GetParam().prompt && p.request == kRequest; }, 60s));
  }

  // The user accepts on the next try, and the pairing is made.
  void expect_the_next_pairing_made() {
    sim->control({{"op", "set_trust"}, {"udid", udid}, {"trust", kAccepts}});
    backend->send(BackendCommand::ObtainPairingFile{key, GetParam().mode});
    const auto paired = backend->wait_for<Ready>([&](const Ready& r) { return r.key == key; }, 60s);
    ASSERT_TRUE(paired);
    EXPECT_TRUE(paired->file) << paired->file.error();
  }

  std::unique_ptr<DevSim> sim;
  std::string udid;
  std::string key;
  std::optional<BackendHarness> backend;
};

TEST_P(UserWaits, OutlastEveryReplyDeadlineAndEndWhenTheDeviceIsUnplugged) {
  ASSERT_NO_FATAL_FAILURE(bring_up_the_prompt());
  // Longer than any reply may take: still waiting.
  const auto unanswered =
      backend->wait_for<Ready>([&](const Ready& r) { return r.key == key; }, quorlet::kReplyTimeout + 5s);
  ASSERT_FALSE(unanswered) << (unanswered->file ? "a pairing file" : unanswered->file.error());

  const auto unplugged = std::chrono::steady_clock::now();
  sim->control({{"op", "detach"}, {"udid", udid}});
  const auto ended = backend->wait_for<Ready>([&](const Ready& r) { return r.key == key; }, 30s);
  ASSERT_TRUE(ended) << "the command did not end when the device was unplugged";
  EXPECT_FALSE(ended->file);
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 5s);

  // Plugged in again, the device pairs once the user accepts.
  sim->control({{"op", "attach"}, {"udid", udid}});
  testsupport::wait_until_listed(*backend, key);
  expect_the_next_pairing_made();
}

// The device's side of a wait for the user that was let go: no more "Pair" requests (the host repeats one every
// second while the prompt is up) and no tunnel open.
void expect_device_let_go(DevSim& sim, const std::string& udid) {
  const auto pair_requests = [&] {
    return sim.control({{"op", "requests"}, {"udid", udid}, {"request", "Pair"}})["requests"].size();
  };
  const auto tunnels = [&] { return sim.control({{"op", "tunnels"}, {"udid", udid}})["tunnels"].size(); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tunnels() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tunnels(), 0u) << "the tunnel stayed open";
  const auto before = pair_requests();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(pair_requests(), before) << "the host went on asking the device";
}

TEST_P(UserWaits, EndAtOnceWithCancelLettingTheDeviceGoAndTheNextPairingSucceeds) {
  // Nothing is asked of the device before: what the request starts (a tunnel's thread) has to end with it.
  const testsupport::StartedThreads started;
  // A cancel with nothing under way does nothing.
  backend->send(BackendCommand::CancelPairingFile{key});
  ASSERT_NO_FATAL_FAILURE(bring_up_the_prompt());
  // The device's answers around the prompt keep their deadlines; the prompt itself waits.
  std::this_thread::sleep_for(2s);

  const auto cancelled = std::chrono::steady_clock::now();
  backend->send(BackendCommand::CancelPairingFile{key});
  const auto ended = backend->wait_for<Progress>([&](const Progress& p) { return p.key == key; }, 30s);
  ASSERT_TRUE(ended) << "Cancel did not end the wait";
  EXPECT_EQ(ended->text, kCancelledProgress);
  EXPECT_EQ(ended->request, kRequest);  // a later request's window drops it
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  expect_device_let_go(*sim, udid);
  EXPECT_TRUE(started.become(0)) << started.count() << " threads the request started are left";
  // Neither a file nor a failure: a cancelled request has no answer.
  for (const auto& event : backend->events()) {
    const auto* ready = std::get_if<Ready>(&event.value);
    EXPECT_FALSE(ready && ready->key == key) << "a cancelled request answered";
  }

  // The device is free for the next request.
  expect_the_next_pairing_made();
  // A cancel after the answer changes nothing: no cancelled line follows the file.
  backend->send(BackendCommand::CancelPairingFile{key});
  EXPECT_FALSE(backend->wait_for<Progress>([&](const Progress& p) { return p.key == key; }, 2s));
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
