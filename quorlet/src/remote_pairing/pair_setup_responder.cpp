// Pair-setup's steps on the responder's side: this computer as the accessory, the device as controller.
#include "messages.h"
#include "platform/log/log.h"
#include "quorlet/remote_pairing/pair_setup.h"

namespace quorlet::remote_pairing::pair_setup::responder {

namespace {

constexpr std::string_view kLogTarget = "quorlet::remote_pairing::responder";
// B is sent at the group's full width.
constexpr std::size_t kBWidth = 384;

using namespace messages;

// The record of a controller's message, its error item and its state checked.
Result<TLV8Entries> checked(Bytes bytes, std::uint8_t state) {
  // The error item is checked before the state, so a message that reports an error fails as that
  // error whatever state it carries.
  auto entries = decode_record(std::move(bytes));
  if (!entries) return error_of(entries);
  if (auto ok = check_pairing_error(*entries); !ok) return error_of(ok);
  if (auto ok = check_pair_setup_state(*entries, state); !ok) return error_of(ok);
  return std::move(*entries);
}

}  // namespace

// State 1 is all that is asked of the decoded message; the Method item is not read.
Result<void> consume_m1(Bytes bytes) {
  auto entries = decode_record(std::move(bytes));
  if (!entries) return error_of(entries);
  return check_pair_setup_state(*entries, 1);
}

// The returned Offer must be kept until consume_m3, which needs the same salt, verifier and `b`
// that led to the public key in M2. Nothing comes back when that key is not exactly 384 bytes; the
// result depends on `b`, so a caller can try again with another.
std::optional<Offer> make_offer(ByteView salt, std::string_view code, const crypto::Key32& b) {
  Offer offer{Bytes(salt.begin(), salt.end()),
              quorlet_srp::SrpClient(quorlet_srp::srp_group()).compute_verifier(kPairSetupUser, ascii(code), salt),
              b,
              {}};
  // Computed after the Offer is built because it needs the verifier stored there.
  offer.b_pub = quorlet_srp::SrpServer(quorlet_srp::srp_group()).compute_b_pub(b, offer.verifier);
  if (offer.b_pub.size() != kBWidth) return std::nullopt;
  return offer;
}

Bytes build_m2(const Offer& offer) {
  TLV8Entries m2 = {{TLV8Type::State, {2}}, {TLV8Type::Salt, offer.salt}};
  // The 384-byte key goes out as 255 and 129 bytes, without the 254-byte first item that the
  // controller's side uses.
  for (const TLV8Entry piece : split_tlv8_value(TLV8Type::PublicKey, offer.b_pub)) m2.push_back(piece);
  return serialize_tlv8(m2);
}

// A wrong code is not an error of this call: it gives an M4 whose bytes are still to be sent and
// whose Proved is empty. The caller must look at that second part before going on to M5. An error
// result means there is no reply to send.
Result<M4> consume_m3(const Offer& offer, Bytes bytes) {
  auto m3 = checked(std::move(bytes), 3);
  if (!m3) return error_of(m3);
  // The controller may cut its key in two, such as 254 and 130 bytes, so the pieces are joined
  // before use. A missing item shows up as an empty value.
  const Bytes a_pub = collect_tlv8_values(*m3, TLV8Type::PublicKey);
  const Bytes client_proof = collect_tlv8_values(*m3, TLV8Type::Proof);
  if (a_pub.empty() || client_proof.empty())
    return std::unexpected(DeviceError::unexpected_response("pair-setup M3 missing public key or proof"));

  auto outcome = quorlet_srp::SrpServer(quorlet_srp::srp_group())
                     .process_reply(offer.b, offer.verifier, a_pub, kPairSetupUser, offer.salt);
  if (!outcome) {
    LOG_WARN(kLogTarget, "SRP process_reply failed: {}", outcome.error().debug());
    return std::unexpected(srp_auth_failed());
  }
  if (!outcome->check_client_proof(client_proof)) {
    LOG_WARN(kLogTarget, "SRP client proof verification failed (wrong PIN?)");
    return M4{serialize_tlv8(TLV8Entries{{TLV8Type::State, {4}}, {TLV8Type::ErrorResponse, {2}}}), std::nullopt};
  }
  // Our own proof is sent only after the client's has been verified; the refusal above carries
  // none.
  const Bytes proof(outcome->proof().begin(), outcome->proof().end());
  return M4{serialize_tlv8(TLV8Entries{{TLV8Type::State, {4}}, {TLV8Type::Proof, proof}}),
            Proved{*outcome, setup_encryption_key(outcome->key())}};
}

Result<PairedPeer> consume_m5(const Proved& proved, Bytes bytes) {
  auto m5 = checked(std::move(bytes), 5);
  if (!m5) return error_of(m5);
  auto device_record = open_sealed_record(*m5, proved.encryption_key, nonce_of("PS-Msg05"));
  if (!device_record) {
    // Only a failed decryption is logged here. A record that decrypts but does not decode returns
    // its own error without this line.
    if (device_record.error() == chacha_failed()) LOG_WARN(kLogTarget, "Failed to decrypt pair-setup M5: Error");
    return error_of(device_record);
  }
  LOG_DEBUG(kLogTarget, "Decrypted device identity TLV: {}", summary(*device_record));
  return signed_peer_identity(*device_record, proved.session_key(), kControllerSign);
}

// Must use the Proved from consume_m3, so that the controller can open the record with the key it
// derived itself. The accessory's labels and the M6 nonce keep this record distinct from the one
// received in M5.
Result<Bytes> build_m6(const Proved& proved, const SigningIdentity& self, const platform::plist::Value& dictionary) {
  auto sealed =
      crypto::chacha20_poly1305_seal(proved.encryption_key, nonce_of("PS-Msg06"),
                                     signed_identity_record(self, proved.session_key(), kAccessorySign, dictionary));
  if (!sealed) return std::unexpected(chacha_failed());
  // The pieces are cut from the finished ciphertext, so the reader has to join them all before it
  // can decrypt.
  TLV8Entries m6 = split_tlv8_value(TLV8Type::EncryptedData, *sealed);
  m6.push_back({TLV8Type::State, Bytes{6}});
  return serialize_tlv8(m6);
}

}  // namespace quorlet::remote_pairing::pair_setup::responder
