/*
 * Builds and checks the signed identity records that the two sides of pair-setup exchange, and
 * holds the key derivation, unsealing and errors used around them. On the way out,
 * identity_dictionary is encoded as OPACK and placed in a record by signed_identity_record, which
 * the caller then seals. On the way in, open_sealed_record decrypts and signed_peer_identity
 * verifies. Both directions depend on the same session key and on the labels of the side that
 * signed.
 */
#include "quorlet/remote_pairing/pairing_identity.h"

#include "messages.h"
#include "quorlet/remote_pairing/opack.h"

namespace quorlet::remote_pairing {

using namespace messages;

namespace {

// Derives the opening part of the signed text from the session key, so that a signature holds only
// for one session and one role's labels.
crypto::Key32 signed_prefix(std::span<const std::uint8_t> session_key, SignLabels labels) {
  return crypto::hkdf_key(crypto::Hash::Sha512, ascii(labels.salt), session_key, ascii(labels.info));
}

}  // namespace

// The btAddr text and the mac bytes spell the same six-byte address, so a change to one belongs in
// the other too.
platform::plist::Value identity_dictionary(const IdentityInfo& info) {
  platform::plist::Dictionary dictionary{{"altIRK", platform::plist::Data(info.alt_irk.begin(), info.alt_irk.end())},
                                         {"btAddr", "11:22:33:44:55:66"},
                                         {"mac", platform::plist::Data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
                                         {"remotepairing_serial_number", "AAAAAAAAAAAA"},
                                         {"accountID", std::string(info.account_id)}};
  // Without a UDID the key is left out altogether, not sent empty.
  if (info.udid) dictionary.insert("remotepairing_udid", std::string(*info.udid));
  dictionary.insert("model", std::string(info.model));
  dictionary.insert("name", std::string(info.name));
  return dictionary;
}

// The signature covers the derived prefix, the identifier and the public key, in that order. The
// dictionary is not part of the signed text. The public key must belong to the private key, or the
// peer's verification fails.
std::vector<std::uint8_t> signed_identity_record(const SigningIdentity& self, std::span<const std::uint8_t> session_key,
                                                 SignLabels labels, const platform::plist::Value& dictionary) {
  const Bytes identifier = ascii(self.identifier);
  const crypto::Key32 signing_key(self.private_key);
  const crypto::Signature signature =
      crypto::ed25519_sign(signing_key, concat(signed_prefix(session_key, labels), identifier, self.public_key));
  TLV8Entries record = {{TLV8Type::Identifier, identifier},
                        {TLV8Type::PublicKey, Bytes(self.public_key.begin(), self.public_key.end())},
                        {TLV8Type::Signature, Bytes(signature.begin(), signature.end())}};
  // A long name pushes Info past one item; readers join the pieces.
  for (const TLV8Entry piece : split_tlv8_value(TLV8Type::Info, opack_encode(dictionary))) record.push_back(piece);
  return serialize_tlv8(record);
}

Result<PairedPeer> signed_peer_identity(const TLV8Entries& record, std::span<const std::uint8_t> session_key,
                                        SignLabels labels) {
  // The signature is checked before anything of the peer is read.
  const Bytes identifier = collect_tlv8_values(record, TLV8Type::Identifier);
  const Bytes public_key = collect_tlv8_values(record, TLV8Type::PublicKey);
  // The size is tested first, so the verifier gets a key of 32 bytes and the copy further down
  // stays in bounds. The signed text is rebuilt exactly as signed_identity_record made it, with
  // the sender's labels.
  if (public_key.size() != 32 ||
      !crypto::ed25519_verify(public_key, concat(signed_prefix(session_key, labels), identifier, public_key),
                              collect_tlv8_values(record, TLV8Type::Signature))) {
    return std::unexpected(DeviceError::unexpected_response("device signature in pair-setup does not verify"));
  }
  auto info = parse_pair_record_response(record);
  if (!info) return error_of(info);
  PairedPeer peer{std::move(*info), {std::string(identifier.begin(), identifier.end()), {}}};
  std::copy(public_key.begin(), public_key.end(), peer.device.public_key.begin());
  return peer;
}

// Both sides derive this from the SRP session key. One key serves M5 and M6 alike, which is why
// their nonces must differ.
crypto::Key32 setup_encryption_key(std::span<const std::uint8_t> session_key) {
  return crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Setup-Encrypt-Salt"), session_key,
                          ascii("Pair-Setup-Encrypt-Info"));
}

// The encrypted pieces are joined before opening, because the authentication tag covers the whole
// ciphertext. A failure to decrypt gives chacha_failed, while plaintext that is not a valid record
// gives decode_record's own error.
Result<TLV8Entries> open_sealed_record(const TLV8Entries& record, const crypto::Key32& key,
                                       const crypto::Nonce& nonce) {
  auto opened = crypto::chacha20_poly1305_open(key, nonce, collect_tlv8_values(record, TLV8Type::EncryptedData));
  if (!opened) return std::unexpected(chacha_failed());
  return decode_record(std::move(*opened));
}

DeviceError srp_auth_failed() { return DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()); }
// Used for sealing and opening alike; the responder also compares against it to recognise a failed
// decryption.
DeviceError chacha_failed() { return DeviceError::remote_pairing(RemotePairingError::chacha_encryption()); }

}  // namespace quorlet::remote_pairing
