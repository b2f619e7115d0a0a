// TLV8, the record format of every pairing message: items of a one-byte type, a one-byte length and up to 255
// bytes of value. Values longer than one item are carried in consecutive items of the same type.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlet/error.h"
#include "quorlet/remote_pairing/peer_device_info.h"
#include "quorlet/remote_pairing/remote_pairing_error.h"

namespace quorlet::remote_pairing {

enum class TLV8Type : std::uint8_t {
  Method = 0,
  Identifier = 1,
  Salt = 2,
  PublicKey = 3,
  Proof = 4,
  EncryptedData = 5,
  State = 6,
  ErrorResponse = 7,
  RetryDelay = 8,
  Certificate = 9,
  Signature = 10,
  Permissions = 11,
  FragmentData = 12,
  FragmentLast = 13,
  SessionId = 14,
  Ttl = 15,
  ExtraData = 16,
  Info = 17,
  Acl = 18,
  Flags = 19,
  ValidationData = 20,
  MfiAuthToken = 21,
  MfiProductType = 22,
  SerialNumber = 23,
  MfiAuthTokenUuid = 24,
  AppFlags = 25,
  OwnershipProof = 26,
  SetupCodeType = 27,
  ProductionData = 28,
  AppInfo = 29,
  Separator = 255,
};

// The type's name, e.g. "PublicKey".
std::string_view name(TLV8Type type) noexcept;

struct TLV8Entry {
  TLV8Type tlv_type;
  std::vector<std::uint8_t> data;  // at most 255 bytes in anything that is encoded

  friend bool operator==(const TLV8Entry&, const TLV8Entry&) = default;
};

using TLV8Entries = std::vector<TLV8Entry>;

// `TLV8Entry { tlv_type: State, data: [1] }`; a list prints bracketed and comma-separated on one line.
std::string debug(const TLV8Entry& entry);
std::string debug(std::span<const TLV8Entry> entries);
// The same, spread over several lines with four-space indents.
std::string pretty_debug(std::span<const TLV8Entry> entries);
// Types and sizes only, for records that carry key material: `[Identifier (36 bytes), Info (190 bytes)]`.
std::string summary(std::span<const TLV8Entry> entries);

// The items in order. An entry longer than 255 bytes is a broken caller (std::invalid_argument).
std::vector<std::uint8_t> serialize_tlv8(std::span<const TLV8Entry> entries);
// MalformedTlv when a value runs past the end (checked before the type), UnknownTlv for types 30 to 254. A single
// byte left over at the end is ignored.
std::expected<TLV8Entries, RemotePairingError> deserialize_tlv8(std::span<const std::uint8_t> bytes);

// The first entry of `type`, or nullptr.
const TLV8Entry* find_tlv8_entry(std::span<const TLV8Entry> entries, TLV8Type type);
// The data of every entry of `type`, joined in order.
std::vector<std::uint8_t> collect_tlv8_values(std::span<const TLV8Entry> entries, TLV8Type type);
// Pieces of 255 bytes, the last holding the rest; an empty value gives no entry.
TLV8Entries split_tlv8_value(TLV8Type type, std::span<const std::uint8_t> value);

// The first State entry's first byte must be `expected`: "unexpected pair-setup state: expected 3, got Some(1)".
Result<void> check_pair_setup_state(std::span<const TLV8Entry> entries, std::uint8_t expected);
// The first ErrorResponse entry fails: "device returned pairing error: [2]".
Result<void> check_pairing_error(std::span<const TLV8Entry> entries);
// The peer's identity from an opened pair-setup identity record (its joined Info items, OPACK-decoded).
Result<PeerDeviceInfo> parse_pair_record_response(std::span<const TLV8Entry> entries);

}  // namespace quorlet::remote_pairing
