// The host side of one remote pairing: its identifier, its Ed25519 key pair and, once paired, the device's
// identity-resolving key. Exported as an XML property list; never read back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.h"

namespace quorlet {

class RpPairingFile {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // A new key pair from the system random source and the name-based identifier of `name`. A random source that
  // cannot deliver is a broken invariant (std::runtime_error "Error: ...").
  static RpPairingFile generate(std::string_view name);

  RpPairingFile(const RpPairingFile&) = default;
  RpPairingFile& operator=(const RpPairingFile&) = default;
  RpPairingFile(RpPairingFile&&) = default;
  RpPairingFile& operator=(RpPairingFile&&) = default;
  ~RpPairingFile();  // wipes the private key

  // The file's dictionary: "public_key", "private_key", "identifier", then "alt_irk" when present.
  plist::Dictionary to_dictionary() const;
  // That dictionary as XML property-list bytes.
  std::vector<std::uint8_t> to_plist() const;

  const std::string& identifier() const noexcept { return identifier_; }
  const std::optional<std::vector<std::uint8_t>>& alt_irk() const noexcept { return alt_irk_; }
  void set_alt_irk(std::vector<std::uint8_t> alt_irk) { alt_irk_ = std::move(alt_irk); }
  const Key& private_key() const noexcept { return private_key_; }  // the 32-byte seed
  const Key& public_key() const noexcept { return public_key_; }

 private:
  RpPairingFile(std::string identifier, Key private_key, Key public_key)
      : identifier_(std::move(identifier)), private_key_(private_key), public_key_(public_key) {}

  std::string identifier_;
  std::optional<std::vector<std::uint8_t>> alt_irk_;
  Key private_key_{};
  Key public_key_{};
};

// The RFC 4122 version-3 UUID of `name` in the DNS namespace, lower-case and hyphenated.
std::string uuid_v3_dns(std::string_view name);

}  // namespace quorlet
