// PairingFile: the record of trust between this host and one device (certificates, keys, identifiers).
//
// Stored as a property-list dictionary; certificates are kept in memory as DER (and always written as PEM made
// from it), keys exactly as stored (PEM text). RawPairingFile is the property-list twin, holding every certificate and
// key as the bytes found in (or destined for) the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.h"
#include "quorlet/error.h"
#include "quorlet/pem.h"

namespace quorlet {

using Bytes = std::vector<std::uint8_t>;

struct RawPairingFile {
  Bytes device_certificate;
  Bytes host_private_key;
  Bytes host_certificate;
  Bytes root_private_key;
  Bytes root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  // Maps a dictionary by the file's reading rules; the message names the missing, repeated or mistyped key.
  static std::expected<RawPairingFile, std::string> from_value(const platform::plist::Value& value);

  friend bool operator==(const RawPairingFile&, const RawPairingFile&) = default;
};

struct PairingFile {
  Bytes device_certificate;  // DER
  Bytes host_private_key;    // as stored, normally PEM text
  Bytes host_certificate;    // DER
  Bytes root_private_key;    // as stored, normally PEM text
  Bytes root_certificate;    // DER
  std::string system_buid;
  std::string host_id;
  std::optional<Bytes> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  // From the bytes of a stored pair record (XML or binary property list).
  static Result<PairingFile> from_bytes(std::span<const std::uint8_t> bytes);
  // From a record already in memory, such as the one the Pair request builds.
  static Result<PairingFile> from_value(const platform::plist::Value& value);
  static std::expected<PairingFile, PemError> from_raw(const RawPairingFile& raw);

  RawPairingFile to_raw() const;
  // The XML property list the user saves: tab-indented, keys in their fixed order.
  Result<std::vector<std::uint8_t>> serialize() const;

  friend bool operator==(const PairingFile&, const PairingFile&) = default;
};

}  // namespace quorlet
