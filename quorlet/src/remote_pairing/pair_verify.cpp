/*
 * Runs the host's side of pair-verify, in which the host and an already paired device prove their
 * identities over a shared X25519 secret. start derives the public key that build_m1 sends, and
 * consume_m2 turns the device's answer into a shared key and checks its signature. build_m3 then
 * sends the host's own signature sealed under that key, and consume_m4 reads the verdict. The
 * steps keep no state of their own: Started feeds the first two, DeviceProved feeds build_m3, and
 * they must run in that order.
 */
#include "quorlet/remote_pairing/pair_verify.h"

#include "messages.h"
#include "platform/log/log.h"

namespace quorlet::remote_pairing::pair_verify {

namespace {

constexpr std::string_view kLogTarget = "quorlet::remote_pairing";

using namespace messages;

// Shared by an error from the device, an unusable key, an absent stored identity and a failed
// identity check, so callers cannot tell these apart by the error alone.
DeviceError verify_failed() { return DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()); }

}  // namespace

Started start(const crypto::Key32& secret) { return Started{secret, crypto::x25519_public_key(secret)}; }

Bytes build_m1(const Started& started) {
  return serialize_tlv8(TLV8Entries{
      {TLV8Type::State, {1}}, {TLV8Type::PublicKey, Bytes(started.host_public.begin(), started.host_public.end())}});
}

// Without a stored device this never succeeds, but the message and its key are still examined
// first, so a malformed answer is reported as such.
Result<DeviceProved> consume_m2(const Started& started, Bytes bytes, const std::optional<PairedDevice>& device) {
  auto m2 = decode_record(std::move(bytes));
  if (!m2) return error_of(m2);
  if (find_tlv8_entry(*m2, TLV8Type::ErrorResponse)) return std::unexpected(verify_failed());
  const auto device_key = find_tlv8_entry(*m2, TLV8Type::PublicKey);
  if (!device_key) {
    LOG_WARN(kLogTarget, "No public key in TLV data");
    return std::unexpected(DeviceError::unexpected_response("missing public key in pair-verify TLV data"));
  }
  // The exact size matters because the key is later copied whole into device_public.
  if (device_key->data.size() != 32) {
    LOG_WARN(kLogTarget, "Device public key isn't the expected size");
    return std::unexpected(DeviceError::not_enough_bytes(device_key->data.size(), 32));
  }
  auto shared = crypto::x25519(started.secret, device_key->data);
  if (!shared) {
    LOG_WARN(kLogTarget, "Device ephemeral key gives no shared secret");
    return std::unexpected(verify_failed());
  }
  // The raw secret is put through HKDF to get the key that opens M2 and seals M3. Both public keys
  // are carried along because the signatures in both messages cover them.
  DeviceProved proved{*shared,
                      crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Verify-Encrypt-Salt"), *shared,
                                       ascii("Pair-Verify-Encrypt-Info")),
                      started.host_public,
                      {}};
  std::copy(device_key->data.begin(), device_key->data.end(), proved.device_public.begin());

  if (!device) {
    LOG_DEBUG(kLogTarget,
              "No stored device identity to verify the device against. This is expected for a new pairing.");
    return std::unexpected(verify_failed());
  }
  auto device_record = open_sealed_record(*m2, proved.verify_key, nonce_of("PV-Msg02"));
  // The tests run left to right, so a record that failed to open is never read. The device signs
  // its own public key, its identifier and then the host's key, which ties the signature to this
  // exchange. The identifier comes from the stored device and not from the message.
  const bool device_proved =
      device_record && collect_tlv8_values(*device_record, TLV8Type::Identifier) == ascii(device->identifier) &&
      crypto::ed25519_verify(device->public_key,
                             concat(proved.device_public, ascii(device->identifier), proved.host_public),
                             collect_tlv8_values(*device_record, TLV8Type::Signature));
  if (!device_proved) {
    LOG_WARN(kLogTarget, "Device identity in pair-verify does not match the paired device");
    return std::unexpected(verify_failed());
  }
  return proved;
}

Result<Bytes> build_m3(const DeviceProved& proved, const SigningIdentity& self) {
  const crypto::Key32 signing_key(self.private_key);
  // The order mirrors the device's: the signer's own key comes first and the peer's last. Swapping
  // them would make the device's check fail.
  const crypto::Signature signature =
      crypto::ed25519_sign(signing_key, concat(proved.host_public, ascii(self.identifier), proved.device_public));
  const TLV8Entries inner = {{TLV8Type::Identifier, ascii(self.identifier)},
                             {TLV8Type::Signature, Bytes(signature.begin(), signature.end())}};
  auto sealed = crypto::chacha20_poly1305_seal(proved.verify_key, nonce_of("PV-Msg03"), serialize_tlv8(inner));
  if (!sealed) return std::unexpected(chacha_failed());
  return serialize_tlv8(TLV8Entries{{TLV8Type::State, {3}}, {TLV8Type::EncryptedData, std::move(*sealed)}});
}

// Success means that the message decoded and held no error item; nothing else in it is examined.
Result<void> consume_m4(Bytes bytes) {
  auto m4 = decode_record(std::move(bytes));
  if (!m4) return error_of(m4);
  LOG_DEBUG(kLogTarget, "Verify TLV: {}", pretty_debug(*m4));
  if (find_tlv8_entry(*m4, TLV8Type::ErrorResponse)) {
    LOG_DEBUG(kLogTarget, "Verification failed, device reported an error. This is expected for a new pairing.");
    return std::unexpected(verify_failed());
  }
  return {};
}

}  // namespace quorlet::remote_pairing::pair_verify
