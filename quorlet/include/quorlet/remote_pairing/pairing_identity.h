// What both roles of pair-setup share: the SRP user, the identity record each side signs and seals for the other,
// the key that seals it, and the failures of SRP and of the cipher.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/plist/value.h"
#include "quorlet/crypto.h"
#include "quorlet/error.h"
#include "quorlet/remote_pairing/peer_device_info.h"
#include "quorlet/remote_pairing/rp_pairing_file.h"
#include "quorlet/remote_pairing/tlv.h"

namespace quorlet::remote_pairing {

// The SRP user name of every pair-setup.
inline constexpr std::array<std::uint8_t, 10> kPairSetupUser = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};

// The long-term Ed25519 key pair a side signs its identity with, and the identifier it signs. A view: the keys stay
// where they are kept.
struct SigningIdentity {
  std::string_view identifier;
  const RpPairingFile::Key& private_key;  // the seed
  const RpPairingFile::Key& public_key;

  static SigningIdentity of(const RpPairingFile& file) {
    return {file.identifier(), file.private_key(), file.public_key()};
  }
};

// The HKDF salt and info under which a side derives, from the session key, the prefix its identity signature covers.
struct SignLabels {
  std::string_view salt;
  std::string_view info;
};
inline constexpr SignLabels kControllerSign{"Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info"};
inline constexpr SignLabels kAccessorySign{"Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info"};

// What a side tells of itself in its identity dictionary; the responder adds its UDID, the controller does not.
struct IdentityInfo {
  std::span<const std::uint8_t> alt_irk;
  std::string_view account_id;
  std::optional<std::string_view> udid;
  std::string_view model;
  std::string_view name;
};
// {altIRK, btAddr, mac, remotepairing_serial_number, accountID, [remotepairing_udid,] model, name}; the Bluetooth
// and network addresses and the serial number are fixed placeholders.
platform::plist::Value identity_dictionary(const IdentityInfo& info);

// [Identifier, PublicKey, Signature, Info…]: the signature over the HKDF prefix of the session key, the identifier
// and the public key; the OPACK-encoded dictionary split over as many Info items as it needs.
std::vector<std::uint8_t> signed_identity_record(const SigningIdentity& self, std::span<const std::uint8_t> session_key,
                                                 SignLabels labels, const platform::plist::Value& dictionary);

// What pair-setup learns of the peer from its opened identity record.
struct PairedPeer {
  PeerDeviceInfo info;
  PairedDevice device;
};
// The peer's identity, once its signature holds under the public key it presents (else "device signature in
// pair-setup does not verify") and its Info items read as a PeerDeviceInfo (parse_pair_record_response's errors).
Result<PairedPeer> signed_peer_identity(const TLV8Entries& record, std::span<const std::uint8_t> session_key,
                                        SignLabels labels);

// The key both sides seal their identity records with: HKDF-SHA512 of the session key under the
// "Pair-Setup-Encrypt" salt and info.
crypto::Key32 setup_encryption_key(std::span<const std::uint8_t> session_key);
// The TLV8 record inside the joined EncryptedData items of `record`, opened with `key` and `nonce`.
Result<TLV8Entries> open_sealed_record(const TLV8Entries& record, const crypto::Key32& key, const crypto::Nonce& nonce);

DeviceError srp_auth_failed();
DeviceError chacha_failed();

}  // namespace quorlet::remote_pairing
