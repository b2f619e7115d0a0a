// Pair-setup's steps on the controller's side: this computer pairing a device.
#include <algorithm>

#include "messages.h"
#include "platform/log/log.h"
#include "quorlet/remote_pairing/pair_setup.h"

namespace quorlet::remote_pairing::pair_setup::controller {

namespace {

constexpr std::string_view kLogTarget = "quorlet::remote_pairing";
// Split point of the two values that the controller sends in two items.
constexpr std::size_t kControllerSplit = 254;

using namespace messages;

// A value cut at the controller's split point: a first item of at most 254 bytes, then the rest in one item when
// it fits one (the usual case) and in items of 255 bytes when it does not (a sealed M5 with a long host name).
void append_split(TLV8Entries& entries, TLV8Type type, ByteView value) {
  // For a 384-byte value the first item takes 254 bytes and the remaining 130 fit in a second one.
  // A 600-byte value gives 254, 255 and 91. A value of 254 bytes or fewer leaves nothing for the
  // rest.
  const std::size_t first = std::min(value.size(), kControllerSplit);
  entries.push_back({type, value.first(first)});
  for (const TLV8Entry piece : split_tlv8_value(type, value.subspan(first))) entries.push_back(piece);
}

}  // namespace

Bytes build_m1() { return serialize_tlv8(TLV8Entries{{TLV8Type::Method, {0}}, {TLV8Type::State, {1}}}); }

// A missing salt or key is not refused here: it stays empty in the Challenge, and build_m3 turns
// it down. The error item is looked for first, so that a device's refusal is not reported as
// missing data.
Result<Challenge> consume_m2(Bytes bytes) {
  auto m2 = decode_record(std::move(bytes));
  if (!m2) return error_of(m2);
  LOG_DEBUG(kLogTarget, "Received pairingData response: {}", pretty_debug(*m2));
  if (find_tlv8_entry(*m2, TLV8Type::ErrorResponse)) {
    LOG_WARN(kLogTarget, "Pairing data contained error response");
    return std::unexpected(
        DeviceError::unexpected_response("pairing data contained error response during pair consent"));
  }
  // The public key is longer than one item can hold, so its pieces are joined in the order they
  // came. The salt is taken from a single item instead.
  Challenge challenge{{}, collect_tlv8_values(*m2, TLV8Type::PublicKey)};
  for (const auto& entry : *m2)
    if (entry.tlv_type == TLV8Type::Salt)
      challenge.salt.assign(entry.data.begin(), entry.data.end());  // the last one counts
  return challenge;
}

// The same `a` must serve process_reply and compute_a_pub, since the proof is only valid for the
// public key sent beside it. The returned M3 holds both the bytes to send and the SRP outcome that
// consume_m4 needs to check the device's answer.
Result<M3> build_m3(const Challenge& challenge, std::string_view code, const crypto::Key32& a) {
  if (challenge.salt.empty() || challenge.b_pub.empty()) {
    LOG_WARN(kLogTarget, "Pairing data did not contain salt or public key");
    return std::unexpected(DeviceError::unexpected_response("pairing data missing salt or public key"));
  }
  // Guards the substr below, so that SRP gets exactly six characters: "1234567" is used as
  // "123456". Only the length is tested, not whether the characters are digits.
  if (code.size() < 6) {
    return std::unexpected(DeviceError::remote_pairing(
        RemotePairingError::pairing_rejected("the pairing code has fewer than six digits")));
  }
  const quorlet_srp::SrpClient srp(quorlet_srp::srp_group());
  auto outcome = srp.process_reply(a, kPairSetupUser, ascii(code.substr(0, 6)), challenge.salt, challenge.b_pub);
  if (!outcome) {
    LOG_WARN(kLogTarget, "SRP verifier creation failed: {}", outcome.error().debug());
    return std::unexpected(srp_auth_failed());
  }
  TLV8Entries m3 = {{TLV8Type::State, {3}}};
  append_split(m3, TLV8Type::PublicKey, srp.compute_a_pub(a));
  m3.push_back({TLV8Type::Proof, outcome->proof()});
  // Braced initialisers run left to right, so the message is serialized before the outcome is
  // moved out.
  return M3{serialize_tlv8(m3), std::move(*outcome)};
}

// `srp` has to be the outcome returned by build_m3 for this same exchange, as the server proof is
// checked against it. A Proved comes back only once that check has passed, and build_m5 and
// consume_m6 both work from it.
Result<Proved> consume_m4(const quorlet_srp::SrpClientOutcome& srp, Bytes bytes) {
  auto m4 = decode_record(std::move(bytes));
  if (!m4) return error_of(m4);
  LOG_DEBUG(kLogTarget, "Proof response: {}", pretty_debug(*m4));
  const auto proof = find_tlv8_entry(*m4, TLV8Type::Proof);
  // An error item counts as a refusal only when there is no proof. If both are present, the proof
  // is checked and decides.
  if (!proof && find_tlv8_entry(*m4, TLV8Type::ErrorResponse)) {
    // The device refused our proof: the code was wrong.
    LOG_WARN(kLogTarget, "Device refused the client proof (wrong code?)");
    return std::unexpected(srp_auth_failed());
  }
  if (!proof) {
    LOG_WARN(kLogTarget, "Proof response did not contain server proof");
    return std::unexpected(DeviceError::unexpected_response("missing server proof in SRP response"));
  }
  if (auto checked = srp.check_server_proof(proof->data); !checked) {
    LOG_WARN(kLogTarget, "Server auth failed: {}", checked.error().debug());
    return std::unexpected(srp_auth_failed());
  }
  return Proved{srp, setup_encryption_key(srp.key())};
}

Result<Bytes> build_m5(const Proved& proved, const SigningIdentity& self, const platform::plist::Value& dictionary) {
  // M5 and M6 are sealed under the same encryption key, so each has its own nonce label; using one
  // label for both would repeat a nonce under one key. The identity is signed with the
  // controller's labels, which the responder also uses to verify it.
  auto sealed =
      crypto::chacha20_poly1305_seal(proved.encryption_key, nonce_of("PS-Msg05"),
                                     signed_identity_record(self, proved.session_key(), kControllerSign, dictionary));
  if (!sealed) {
    LOG_WARN(kLogTarget, "Chacha encryption failed: Error");
    return std::unexpected(chacha_failed());
  }
  LOG_DEBUG(kLogTarget, "ciphertext len: {}", sealed->size());
  TLV8Entries m5;
  append_split(m5, TLV8Type::EncryptedData, *sealed);
  m5.push_back({TLV8Type::State, Bytes{5}});
  return serialize_tlv8(m5);
}

// Takes the Proved that build_m5 used, because the device seals its answer under the same key. The
// record inside is verified with the accessory's labels, as the device plays the accessory here.
Result<PairedPeer> consume_m6(const Proved& proved, Bytes bytes) {
  auto m6 = decode_record(std::move(bytes));
  if (!m6) return error_of(m6);
  if (find_tlv8_entry(*m6, TLV8Type::ErrorResponse)) {
    LOG_WARN(kLogTarget, "TLV contained error response");
    return std::unexpected(DeviceError::unexpected_response("TLV error response in pair record save"));
  }
  auto device_record = open_sealed_record(*m6, proved.encryption_key, nonce_of("PS-Msg06"));
  if (!device_record) return error_of(device_record);
  LOG_DEBUG(kLogTarget, "Decrypted plaintext TLV: {}", summary(*device_record));
  return signed_peer_identity(*device_record, proved.session_key(), kAccessorySign);
}

}  // namespace quorlet::remote_pairing::pair_setup::controller
