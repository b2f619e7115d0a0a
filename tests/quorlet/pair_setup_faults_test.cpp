// Pair-setup in both roles against devsim peers that spoil one step (a refusal item, an empty salt or B, a missing
// proof, a forged signature, a damaged sealed record, a first message in the wrong state): the error each ends in,
// and that the remote-pairing file keeps nothing of a device that failed.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet/remote_pairing/responder.h"
#include "stream_pair.h"
#include "support/rp_devsim_peer.h"
#include "support/rp_responder_run.h"

namespace {

using namespace quorlet::remote_pairing;
using quorlet::DeviceError;

// Which side of pair-setup this computer takes against the spoiling device.
enum class Role { Controller, Responder };

// What the file holds after the failure. It starts out with an earlier device's alt_irk and identity.
enum class FileAfter {
  Unchanged,    // the failure came before the device proved the code: key pair, alt_irk and identity as they were
  NewKeysOnly,  // after it: the key pair pair-setup made, and nothing of any device
};

const std::vector<std::uint8_t> kEarlierIrk(16, 0x77);
const PairedDevice kEarlierDevice{"earlier-device", {}};

RpPairingFile file_paired_before() {
  auto file = RpPairingFile::generate("tallowick-test");
  file.set_paired_device(kEarlierIrk, kEarlierDevice);
  return file;
}

struct Outcome {
  quorlet::Result<void> result;
  bool peer_kept = false;
};

Outcome pair_as_controller(RpPairingFile& file, const char* fault) {
  asio::io_context io;
  testsupport::RpTcpAccessory device(nlohmann::json{{"setup_fault", fault}});
  auto client = device.connect(io);
  CodePrompt no_code = []() -> asio::awaitable<std::string> { co_return std::string(kConsentPin); };
  Outcome outcome{streamtest::run(io, client.verify_or_pair(file, no_code))};
  outcome.peer_kept = client.peer_device_info().has_value();
  return outcome;
}

Outcome pair_as_responder(RpPairingFile& file, const char* fault) {
  const auto run = testsupport::pair_with_device(
      file, HostInfo::make("tallowick-test", "Mac17,7"), [](std::string code) { return code; },
      nlohmann::json{{"setup_fault", fault}});
  Outcome outcome{run.result ? quorlet::Result<void>{} : quorlet::Result<void>(std::unexpected(run.result.error()))};
  outcome.peer_kept = run.peer_kept || run.session_key_size != 0;
  return outcome;
}

TEST(PairSetupFaults, EachSpoiltStepEndsWithItsErrorAndKeepsNothingOfTheDevice) {
  const auto unexpected = [](const char* text) { return DeviceError::unexpected_response(text); };
  const DeviceError does_not_verify = unexpected("device signature in pair-setup does not verify");
  const DeviceError chacha = DeviceError::remote_pairing(RemotePairingError::chacha_encryption());
  const struct {
    Role role;
    const char* fault;
    DeviceError error;
    FileAfter file;
  } cases[] = {
      {Role::Controller, "error_m2", unexpected("pairing data contained error response during pair consent"),
       FileAfter::Unchanged},
      {Role::Controller, "empty_salt", unexpected("pairing data missing salt or public key"), FileAfter::Unchanged},
      {Role::Controller, "empty_b", unexpected("pairing data missing salt or public key"), FileAfter::Unchanged},
      {Role::Controller, "error_m4", DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()),
       FileAfter::Unchanged},
      {Role::Controller, "no_proof", unexpected("missing server proof in SRP response"), FileAfter::Unchanged},
      {Role::Controller, "error_m6", unexpected("TLV error response in pair record save"), FileAfter::NewKeysOnly},
      {Role::Controller, "forge_signature", does_not_verify, FileAfter::NewKeysOnly},
      {Role::Controller, "damage_record", chacha, FileAfter::NewKeysOnly},
      {Role::Responder, "m1_state", unexpected("unexpected pair-setup state: expected 1, got Some(2)"),
       FileAfter::Unchanged},
      {Role::Responder, "forge_signature", does_not_verify, FileAfter::Unchanged},
      {Role::Responder, "damage_record", chacha, FileAfter::Unchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role == Role::Controller ? "controller, " : "responder, ") + c.fault);
    auto file = file_paired_before();
    const auto key_before = file.public_key();
    const Outcome outcome =
        c.role == Role::Controller ? pair_as_controller(file, c.fault) : pair_as_responder(file, c.fault);
    if (outcome.result) {
      ADD_FAILURE() << "pair-setup succeeded";
      continue;
    }
    EXPECT_EQ(outcome.result.error(), c.error) << outcome.result.error().debug();
    EXPECT_FALSE(outcome.peer_kept);
    EXPECT_EQ(file.identifier(), RpPairingFile::generate("tallowick-test").identifier());
    if (c.file == FileAfter::Unchanged) {
      EXPECT_EQ(file.public_key(), key_before);
      EXPECT_EQ(file.alt_irk(), kEarlierIrk);
      EXPECT_EQ(file.paired_device(), kEarlierDevice);
    } else {
      EXPECT_NE(file.public_key(), key_before);
      EXPECT_FALSE(file.alt_irk().has_value());
      EXPECT_FALSE(file.paired_device().has_value());
    }
  }
}

}  // namespace
