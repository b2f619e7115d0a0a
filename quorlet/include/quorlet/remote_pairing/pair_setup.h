// Pair-setup's six messages as steps over explicit state values, for both roles. Each step is a plain function:
// a build makes one message's TLV8 record from the state (every random value is an argument), a consume reads
// the peer's record and gives the next state or the error the exchange ends with. The client's and the
// responder's coroutines only move the records.
//
//   controller                                   responder (accessory)
//   build_m1                       M1 ->         consume_m1
//                                                make_offer, build_m2
//   consume_m2 -> Challenge        <- M2
//   build_m3 -> M3 (SRP outcome)   M3 ->         consume_m3 -> M4 (proof, or a refusal)
//   consume_m4 -> Proved           <- M4
//   build_m5                       M5 ->         consume_m5 -> PairedPeer
//   consume_m6 -> PairedPeer       <- M6         build_m6
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.h"
#include "quorlet/crypto.h"
#include "quorlet/error.h"
#include "quorlet/remote_pairing/pairing_identity.h"
#include "quorlet_srp/srp.h"

namespace quorlet::remote_pairing::pair_setup {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// After M4, on both sides: the SRP session key K and the key of the sealed M5 and M6.
struct Proved {
  quorlet_srp::SrpOutcome srp;
  crypto::Key32 encryption_key;

  ByteView session_key() const noexcept { return srp.key(); }
};

namespace controller {

// [Method 0, State 1].
Bytes build_m1();

// M2 as read: the salt and B, either possibly empty (that is refused once the code is known, in build_m3).
struct Challenge {
  Bytes salt;
  Bytes b_pub;
};
// An ErrorResponse item is "pairing data contained error response during pair consent".
Result<Challenge> consume_m2(Bytes record);

// [State 3, A (first 254 bytes, then the rest), proof], and the SRP outcome that M4 must prove.
struct M3 {
  Bytes record;
  quorlet_srp::SrpClientOutcome srp;
};
// `a` is the SRP secret, `code` the text the user typed or the consent code; its first six bytes are the password.
Result<M3> build_m3(const Challenge& challenge, std::string_view code, const crypto::Key32& a);

// The device's proof of the code; a refusal in its place is SrpAuthFailed: the code was wrong.
Result<Proved> consume_m4(const quorlet_srp::SrpClientOutcome& srp, Bytes record);

// [EncryptedData (first 254 bytes, then the rest), State 5]: this side's signed identity record, sealed.
Result<Bytes> build_m5(const Proved& proved, const SigningIdentity& self, const platform::plist::Value& dictionary);

// The device's sealed identity record, opened and checked.
Result<PairedPeer> consume_m6(const Proved& proved, Bytes record);

}  // namespace controller

namespace responder {

// The first message must be in state 1.
Result<void> consume_m1(Bytes record);

// The SRP server's side of one pairing: the salt, the verifier of the code, the secret b and B.
struct Offer {
  Bytes salt;
  Bytes verifier;
  crypto::Key32 b;
  Bytes b_pub;
};
// Nothing when B is shorter than 384 bytes: the caller draws another b.
std::optional<Offer> make_offer(ByteView salt, std::string_view code, const crypto::Key32& b);
// [State 2, salt, B].
Bytes build_m2(const Offer& offer);

// The answer to M3: M4 with this side's proof and the state that follows, or, when the controller's proof does not
// hold (a wrong code), the refusal [State 4, ErrorResponse 2], after which pair-setup ends with SrpAuthFailed.
struct M4 {
  Bytes record;
  std::optional<Proved> proved;
};
Result<M4> consume_m3(const Offer& offer, Bytes record);

// The controller's sealed identity record, opened and checked.
Result<PairedPeer> consume_m5(const Proved& proved, Bytes record);

// [EncryptedData…, State 6]: this side's signed identity record, sealed.
Result<Bytes> build_m6(const Proved& proved, const SigningIdentity& self, const platform::plist::Value& dictionary);

}  // namespace responder

}  // namespace quorlet::remote_pairing::pair_setup
