// Pair-verify's four messages on the controller's side as steps over explicit state values, like pair-setup's
// (pair_setup.h): builds and consumes are plain functions and every random value is an argument. An error that is
// PairVerifyFailed is told to the device (pairVerifyFailed) before the exchange ends with it.
//
//   build_m1 (Started)             M1 ->
//   consume_m2 -> DeviceProved     <- M2   the device's identity, checked against the one pair-setup stored
//   build_m3                       M3 ->
//   consume_m4                     <- M4   whether the device accepts this side
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorlet/crypto.h"
#include "quorlet/error.h"
#include "quorlet/remote_pairing/pairing_identity.h"

namespace quorlet::remote_pairing::pair_verify {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// This side's ephemeral X25519 key pair.
struct Started {
  crypto::Key32 secret;
  crypto::PublicKey host_public;
};
Started start(const crypto::Key32& secret);
// [State 1, this side's ephemeral public key].
Bytes build_m1(const Started& started);

// After M2: the shared secret, which becomes the session key once the exchange succeeds, and the key of the
// sealed M2 and M3.
struct DeviceProved {
  crypto::Key32 shared;
  crypto::Key32 verify_key;
  crypto::PublicKey host_public;
  crypto::PublicKey device_public;
};
// The device's ephemeral key and its proof: its identifier and a signature over both ephemeral keys, sealed,
// which must match `device`, the identity pair-setup stored. An error item, no stored identity and a proof that
// does not hold are PairVerifyFailed.
Result<DeviceProved> consume_m2(const Started& started, Bytes record, const std::optional<PairedDevice>& device);

// [State 3, sealed [Identifier, Signature]]: this side's signature over both ephemeral keys.
Result<Bytes> build_m3(const DeviceProved& proved, const SigningIdentity& self);

// The device proved itself in M2; M4 only says whether it accepts us, so anything but an error item (no State
// item, no item at all) is acceptance.
Result<void> consume_m4(Bytes record);

}  // namespace quorlet::remote_pairing::pair_verify
