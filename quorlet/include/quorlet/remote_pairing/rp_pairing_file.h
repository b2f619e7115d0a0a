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

namespace quorlet::remote_pairing {

// The paired device's long-term identity from pair-setup. It is kept in memory only, with the file the backend
// holds, so that pair-verify can authenticate the device; the file format does not carry it.
struct PairedDevice {
  std::string identifier;
  std::array<std::uint8_t, 32> public_key{};

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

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
  platform::plist::Dictionary to_dictionary() const;
  // That dictionary as XML property-list bytes.
  std::vector<std::uint8_t> to_plist() const;

  const std::string& identifier() const noexcept { return identifier_; }
  const std::optional<std::vector<std::uint8_t>>& alt_irk() const noexcept { return alt_irk_; }
  const std::optional<PairedDevice>& paired_device() const noexcept { return paired_device_; }
  // What a successful pair-setup learnt of the device.
  void set_paired_device(std::vector<std::uint8_t> alt_irk, std::optional<PairedDevice> device) {
    alt_irk_ = std::move(alt_irk);
    paired_device_ = std::move(device);
  }
  // A new key pair from the system random source (the old private key wiped); the identifier stays, the alt_irk
  // and the paired device go.
  void regenerate_keys();
  const Key& private_key() const noexcept { return private_key_; }  // the 32-byte seed
  const Key& public_key() const noexcept { return public_key_; }

 private:
  RpPairingFile(std::string identifier, Key private_key, Key public_key)
      : identifier_(std::move(identifier)), private_key_(private_key), public_key_(public_key) {}

  std::string identifier_;
  std::optional<std::vector<std::uint8_t>> alt_irk_;
  std::optional<PairedDevice> paired_device_;
  Key private_key_{};
  Key public_key_{};
};

// The RFC 4122 version-3 UUID of `name` in the DNS namespace, lower-case and hyphenated.
std::string uuid_v3_dns(std::string_view name);

}  // namespace quorlet::remote_pairing
