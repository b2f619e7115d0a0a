// Offering this computer for pairing, the responder waits on the device for the start of pair-setup and for the
// device's identity after the proofs: a device (devsim's controller) that falls silent there ends pair-setup with
// Timeout at the reply deadline, keeps nothing of the device, and lets the connection go. Between them it waits for
// the device's user to type the code, for as long as that takes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "quorlet/connection.h"
#include "quorlet/remote_pairing/responder.h"
#include "support/rp_responder_run.h"

namespace {

using namespace std::chrono_literals;
using namespace quorlet::remote_pairing;

struct SilentDevice {
  const char* name;
  const char* fault;
  bool code_shown;  // whether pair-setup got as far as showing the code
};

class ResponderWaits : public testing::TestWithParam<SilentDevice> {};

TEST_P(ResponderWaits, ADeviceThatFallsSilentEndsPairSetupAtTheReplyDeadline) {
  const SilentDevice& c = GetParam();
  auto file = RpPairingFile::generate("tallowick-test");
  const auto start = std::chrono::steady_clock::now();
  const auto run = testsupport::pair_with_device(
      file, HostInfo::make("tallowick-test", "Mac17,7"), [](std::string code) { return code; },
      nlohmann::json{{"setup_fault", c.fault}}, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind(), quorlet::DeviceErrorKind::Timeout) << run.result.error().debug();
  EXPECT_GE(took, quorlet::kReplyTimeout);
  EXPECT_LT(took, quorlet::kReplyTimeout + 5s);
  EXPECT_EQ(!run.shown.empty(), c.code_shown);
  EXPECT_FALSE(run.peer_kept);
  // The device saw the connection end.
  EXPECT_EQ(run.device_event, (nlohmann::json{{"setup_failed", "the device said nothing more"}}));
}

INSTANTIATE_TEST_SUITE_P(Steps, ResponderWaits,
                         testing::Values(SilentDevice{"NoStartAfterTheHandshake", "silent_before_m1", false},
                                         SilentDevice{"NoIdentityAfterTheProofs", "silent_before_m5", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TypingTheCodeOnTheDevice, TakesAsLongAsTheUserNeedsPastEveryReplyDeadline) {
  auto file = RpPairingFile::generate("tallowick-test");
  const auto typing = quorlet::kReplyTimeout + 5s;
  const auto start = std::chrono::steady_clock::now();
  const auto run = testsupport::pair_with_device(
      file, HostInfo::make("tallowick-test", "Mac17,7"), [](std::string code) { return code; },
      nlohmann::json{{"typing_seconds", std::chrono::duration<double>(typing).count()}}, 60s);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().debug();
  EXPECT_GE(std::chrono::steady_clock::now() - start, typing);
  EXPECT_TRUE(run.peer_kept);
}

}  // namespace
