// Pair-setup's steps in both roles and pair-verify's on the controller's side, against records computed apart
// from the library (tests/fixtures/remote_pairing/make_step_vectors.py): fixed keys, salt, code and secrets in,
// the exact records out; and each consume refusing a broken record with the error the exchange ends in.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/remote_pairing/step_vectors.h"
#include "quorlet/remote_pairing/pair_setup.h"
#include "quorlet/remote_pairing/pair_verify.h"
#include "support/hex.h"

namespace {

using namespace quorlet::remote_pairing;
using namespace step_vectors;
using quorlet::DeviceError;
using testsupport::hex;
using Bytes = std::vector<std::uint8_t>;
namespace crypto = quorlet::crypto;
namespace controller = pair_setup::controller;
namespace responder = pair_setup::responder;

crypto::Key32 filled(std::uint8_t fill) {
  RpPairingFile::Key bytes;
  bytes.fill(fill);
  return crypto::Key32(bytes);
}

// A side's long-term key pair, from a seed of one repeated byte.
struct Party {
  Party(std::uint8_t fill, std::string id) : identifier(std::move(id)) {
    seed.fill(fill);
    public_key = crypto::ed25519_public_key(crypto::Key32(seed));
  }
  SigningIdentity signing() const { return {identifier, seed, public_key}; }
  PairedDevice paired() const { return {identifier, public_key}; }

  std::string identifier;
  RpPairingFile::Key seed{};
  RpPairingFile::Key public_key{};
};

const Party kController(0x11, "controller-identifier");
const Party kResponder(0x22, "responder-identifier");
const Bytes kControllerIrk(16, 0x42);
const Bytes kResponderIrk(16, 0x24);
const Bytes kSalt = hex("101112131415161718191a1b1c1d1e1f");
constexpr std::string_view kCode = "271828";

platform::plist::Value controller_dictionary() {
  return identity_dictionary({kControllerIrk, kController.identifier, std::nullopt, "computer-model", "step-host"});
}

platform::plist::Value responder_dictionary() {
  return identity_dictionary({kResponderIrk, kResponder.identifier, "responder-udid", "Mac17,7", "step-responder"});
}

Bytes bytes_of(std::span<const std::uint8_t> span) { return Bytes(span.begin(), span.end()); }

// A step's result without its value, for tables of steps of different kinds.
template <class T>
quorlet::Result<void> failure_of(const quorlet::Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

DeviceError unexpected(const char* text) { return DeviceError::unexpected_response(text); }
DeviceError remote(RemotePairingError error) { return DeviceError::remote_pairing(error); }

// Both sides up to M4, from the vectors' secrets.
struct Exchange {
  responder::Offer offer = *responder::make_offer(kSalt, kCode, filled(0x33));
  controller::M3 m3 = *controller::build_m3(*controller::consume_m2(hex(kSetupM2)), kCode, filled(0x55));
  pair_setup::Proved controller_proved = *controller::consume_m4(m3.srp, hex(kSetupM4));
  pair_setup::Proved responder_proved = *responder::consume_m3(offer, hex(kSetupM3))->proved;
};

TEST(PairSetupSteps, BothRolesWriteTheVectorsAndReadEachOther) {
  EXPECT_EQ(controller::build_m1(), hex(kSetupM1));
  EXPECT_TRUE(responder::consume_m1(hex(kSetupM1)).has_value());

  const auto offer = responder::make_offer(kSalt, kCode, filled(0x33));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(responder::build_m2(*offer), hex(kSetupM2));

  const auto challenge = controller::consume_m2(hex(kSetupM2));
  ASSERT_TRUE(challenge.has_value()) << challenge.error().debug();
  EXPECT_EQ(challenge->salt, kSalt);
  const auto m3 = controller::build_m3(*challenge, kCode, filled(0x55));
  ASSERT_TRUE(m3.has_value()) << m3.error().debug();
  EXPECT_EQ(m3->record, hex(kSetupM3));

  const auto m4 = responder::consume_m3(*offer, hex(kSetupM3));
  ASSERT_TRUE(m4.has_value()) << m4.error().debug();
  ASSERT_TRUE(m4->proved.has_value());
  EXPECT_EQ(m4->record, hex(kSetupM4));
  EXPECT_EQ(bytes_of(m4->proved->session_key()), hex(kSetupSessionKey));

  const auto proved = controller::consume_m4(m3->srp, hex(kSetupM4));
  ASSERT_TRUE(proved.has_value()) << proved.error().debug();
  EXPECT_EQ(bytes_of(proved->session_key()), hex(kSetupSessionKey));
  EXPECT_EQ(proved->encryption_key, m4->proved->encryption_key);

  const auto m5 = controller::build_m5(*proved, kController.signing(), controller_dictionary());
  ASSERT_TRUE(m5.has_value());
  EXPECT_EQ(*m5, hex(kSetupM5));
  const auto controller_seen = responder::consume_m5(*m4->proved, hex(kSetupDeviceM5));
  ASSERT_TRUE(controller_seen.has_value()) << controller_seen.error().debug();
  EXPECT_EQ(controller_seen->device, kController.paired());
  EXPECT_EQ(controller_seen->info,
            (PeerDeviceInfo{kControllerIrk, kController.identifier, "computer-model", "step-host", "controller-udid"}));

  const auto m6 = responder::build_m6(*m4->proved, kResponder.signing(), responder_dictionary());
  ASSERT_TRUE(m6.has_value());
  EXPECT_EQ(*m6, hex(kSetupM6));
  const auto responder_seen = controller::consume_m6(*proved, hex(kSetupM6));
  ASSERT_TRUE(responder_seen.has_value()) << responder_seen.error().debug();
  EXPECT_EQ(responder_seen->device, kResponder.paired());
  EXPECT_EQ(responder_seen->info,
            (PeerDeviceInfo{kResponderIrk, kResponder.identifier, "Mac17,7", "step-responder", "responder-udid"}));
}

TEST(PairSetupSteps, TheControllerRefusesBrokenAnswers) {
  const Exchange setup;
  // M6 sealed as the responder would, but signed with a key that is not the one it presents.
  const SigningIdentity forger{kResponder.identifier, kController.seed, kResponder.public_key};
  const Bytes forged_m6 = *responder::build_m6(setup.responder_proved, forger, responder_dictionary());
  Bytes damaged_m6 = hex(kSetupM6);
  damaged_m6[2] ^= 0x01;
  const struct {
    const char* name;
    std::function<quorlet::Result<void>()> step;
    DeviceError error;
  } cases[] = {
      {"M2 with an error item", [] { return failure_of(controller::consume_m2(hex("060102070102"))); },
       unexpected("pairing data contained error response during pair consent")},
      {"M2 of an unknown type", [] { return failure_of(controller::consume_m2(hex("1e00"))); },
       remote(RemotePairingError::unknown_tlv(30))},
      {"M2 cut short", [] { return failure_of(controller::consume_m2(hex("060501"))); },
       remote(RemotePairingError::malformed_tlv())},
      {"M2 without salt",
       [] {
         return failure_of(controller::build_m3({{}, Bytes(384, 1)}, kCode, filled(0x55)));
       },
       unexpected("pairing data missing salt or public key")},
      {"M2 without B",
       [] {
         return failure_of(controller::build_m3({kSalt, {}}, kCode, filled(0x55)));
       },
       unexpected("pairing data missing salt or public key")},
      {"a five-digit code",
       [] {
         return failure_of(controller::build_m3({kSalt, Bytes(384, 1)}, "27182", filled(0x55)));
       },
       remote(RemotePairingError::pairing_rejected("the pairing code has fewer than six digits"))},
      {"B that is zero",
       [] {
         return failure_of(controller::build_m3({kSalt, Bytes{0}}, kCode, filled(0x55)));
       },
       remote(RemotePairingError::srp_auth_failed())},
      {"M4 refusing the proof", [&] { return failure_of(controller::consume_m4(setup.m3.srp, hex("060104070102"))); },
       remote(RemotePairingError::srp_auth_failed())},
      {"M4 without proof", [&] { return failure_of(controller::consume_m4(setup.m3.srp, hex("060104"))); },
       unexpected("missing server proof in SRP response")},
      {"M4 with another proof",
       [&] {
         return failure_of(controller::consume_m4(setup.m3.srp, testsupport::join({hex("0601040440"), Bytes(64, 7)})));
       },
       remote(RemotePairingError::srp_auth_failed())},
      {"M6 with an error item",
       [&] { return failure_of(controller::consume_m6(setup.controller_proved, hex("060106070102"))); },
       unexpected("TLV error response in pair record save")},
      {"M6 damaged", [&] { return failure_of(controller::consume_m6(setup.controller_proved, damaged_m6)); },
       remote(RemotePairingError::chacha_encryption())},
      {"M6 with a forged signature",
       [&] { return failure_of(controller::consume_m6(setup.controller_proved, forged_m6)); },
       unexpected("device signature in pair-setup does not verify")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.step();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << result.error().debug();
  }
}

TEST(PairSetupSteps, TheResponderRefusesBrokenRequests) {
  const Exchange setup;
  const Bytes wrong_code_m3 =
      controller::build_m3(*controller::consume_m2(hex(kSetupM2)), "000000", filled(0x55))->record;
  const SigningIdentity forger{kController.identifier, kResponder.seed, kController.public_key};
  // The responder reads what a device tells of itself, its UDID among it; this library's controller tells none.
  const struct {
    const char* name;
    std::function<quorlet::Result<void>()> step;
    DeviceError error;
  } cases[] = {
      {"M1 in state 2", [] { return responder::consume_m1(hex("000100060102")); },
       unexpected("unexpected pair-setup state: expected 1, got Some(2)")},
      {"M1 without state", [] { return responder::consume_m1(hex("000100")); },
       unexpected("unexpected pair-setup state: expected 1, got None")},
      {"M3 with an error item", [&] { return failure_of(responder::consume_m3(setup.offer, hex("060103070102"))); },
       unexpected("device returned pairing error: [2]")},
      {"M3 in state 5", [&] { return failure_of(responder::consume_m3(setup.offer, hex("060105"))); },
       unexpected("unexpected pair-setup state: expected 3, got Some(5)")},
      {"M3 without proof", [&] { return failure_of(responder::consume_m3(setup.offer, hex("0601030301ff"))); },
       unexpected("pair-setup M3 missing public key or proof")},
      {"M3 with A zero",
       [&] {
         return failure_of(
             responder::consume_m3(setup.offer, testsupport::join({hex("060103030100 0440"), Bytes(64, 7)})));
       },
       remote(RemotePairingError::srp_auth_failed())},
      {"M5 damaged",
       [&] {
         Bytes m5 = hex(kSetupDeviceM5);
         m5[2] ^= 0x01;
         return failure_of(responder::consume_m5(setup.responder_proved, m5));
       },
       remote(RemotePairingError::chacha_encryption())},
      {"M5 with a forged signature",
       [&] {
         return failure_of(responder::consume_m5(
             setup.responder_proved, *controller::build_m5(setup.controller_proved, forger, controller_dictionary())));
       },
       unexpected("device signature in pair-setup does not verify")},
      {"M5 without UDID", [&] { return failure_of(responder::consume_m5(setup.responder_proved, hex(kSetupM5))); },
       unexpected("missing string field `remotepairing_udid` in peer device info")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.step();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << result.error().debug();
  }

  // A wrong code is answered with a refusal; what follows is the responder's SrpAuthFailed.
  const auto refused = responder::consume_m3(setup.offer, wrong_code_m3);
  ASSERT_TRUE(refused.has_value()) << refused.error().debug();
  EXPECT_FALSE(refused->proved.has_value());
  EXPECT_EQ(refused->record, hex("060104070102"));
}

TEST(PairVerifySteps, TheControllerWritesTheVectorsAndChecksTheDevicesProof) {
  const pair_verify::Started started = pair_verify::start(filled(0x77));
  EXPECT_EQ(pair_verify::build_m1(started), hex(kVerifyM1));
  const auto proved = pair_verify::consume_m2(started, hex(kVerifyM2), kResponder.paired());
  ASSERT_TRUE(proved.has_value()) << proved.error().debug();
  EXPECT_EQ(bytes_of(proved->shared), hex(kVerifySharedSecret));
  const auto m3 = pair_verify::build_m3(*proved, kController.signing());
  ASSERT_TRUE(m3.has_value());
  EXPECT_EQ(*m3, hex(kVerifyM3));
  for (const char* accepting : {"060104", ""}) EXPECT_TRUE(pair_verify::consume_m4(hex(accepting)).has_value());
}

TEST(PairVerifySteps, TheControllerRefusesBrokenAnswers) {
  const pair_verify::Started started = pair_verify::start(filled(0x77));
  const DeviceError failed = remote(RemotePairingError::pair_verify_failed());
  Bytes damaged = hex(kVerifyM2);
  damaged.back() ^= 0x01;
  const Party stranger(0x99, kResponder.identifier);
  const struct {
    const char* name;
    Bytes m2;
    std::optional<PairedDevice> device;
    DeviceError error;
  } cases[] = {
      {"error item", hex("060102070102"), kResponder.paired(), failed},
      {"no public key", hex("0601020500"), kResponder.paired(),
       unexpected("missing public key in pair-verify TLV data")},
      {"31-byte key", testsupport::join({hex("060102031f"), Bytes(31, 9)}), kResponder.paired(),
       DeviceError::not_enough_bytes(31, 32)},
      {"unknown type", hex("1e00"), kResponder.paired(), remote(RemotePairingError::unknown_tlv(30))},
      {"no stored identity", hex(kVerifyM2), std::nullopt, failed},
      {"another device's key", hex(kVerifyM2), stranger.paired(), failed},
      {"another identifier", hex(kVerifyM2), PairedDevice{"someone-else", kResponder.public_key}, failed},
      {"damaged proof", damaged, kResponder.paired(), failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = pair_verify::consume_m2(started, c.m2, c.device);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << result.error().debug();
  }
  EXPECT_EQ(pair_verify::consume_m4(hex("060104070102")).error(), failed);
}

}  // namespace
