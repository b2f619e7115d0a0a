// TLV8, the record format of every pairing message: items of a one-byte type, a one-byte length and up to 255
// bytes of value. Values longer than one item are carried in consecutive items of the same type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// One item: its type and a view of its value. An entry read from a record views the record's buffer, so it is valid
// while the record lives and nothing is added to it.
struct TLV8Entry {
  TLV8Type tlv_type;
  std::span<const std::uint8_t> data;  // at most 255 bytes
};

// A record, held as its items go on the wire: each value behind its one-byte type and one-byte length, all in one
// buffer. Decoding a record is one check of its items, however many items it has, and encoding one is a copy of that
// buffer. Entries are read from the buffer in order.
class TLV8Entries {
 public:
  class const_iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;  // entries are made as they are read
    using value_type = TLV8Entry;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    TLV8Entry operator*() const { return {static_cast<TLV8Type>(at_[0]), {at_ + 2, at_[1]}}; }
    const_iterator& operator++() {
      at_ += 2 + at_[1];
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const_iterator, const_iterator) = default;

   private:
    friend class TLV8Entries;
    explicit const_iterator(const std::uint8_t* at) : at_(at) {}
    const std::uint8_t* at_ = nullptr;
  };
  using iterator = const_iterator;

  TLV8Entries() = default;
  // Items written out in place: `{{TLV8Type::State, {1}}, {TLV8Type::PublicKey, key}}`.
  TLV8Entries(std::initializer_list<std::pair<TLV8Type, std::vector<std::uint8_t>>> items);

  // Copies the value in. A value longer than 255 bytes is a broken caller (std::invalid_argument).
  void push_back(TLV8Entry entry);

  const_iterator begin() const { return const_iterator(bytes_.data()); }
  const_iterator end() const { return const_iterator(bytes_.data() + bytes_.size()); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  friend bool operator==(const TLV8Entries&, const TLV8Entries&) = default;

 private:
  friend std::vector<std::uint8_t> serialize_tlv8(const TLV8Entries& entries);
  friend std::expected<TLV8Entries, RemotePairingError> deserialize_tlv8(std::vector<std::uint8_t> bytes);

  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
};

// `TLV8Entry { tlv_type: State, data: [1] }`; a list prints bracketed and comma-separated on one line.
std::string debug(const TLV8Entry& entry);
std::string debug(const TLV8Entries& entries);
// The same, spread over several lines with four-space indents.
std::string pretty_debug(const TLV8Entries& entries);
// Types and sizes only, for records that carry key material: `[Identifier (36 bytes), Info (190 bytes)]`.
std::string summary(const TLV8Entries& entries);

// The items in order.
std::vector<std::uint8_t> serialize_tlv8(const TLV8Entries& entries);
// MalformedTlv when a value runs past the end (checked before the type), UnknownTlv for types 30 to 254. A single
// byte left over at the end is ignored. The record keeps the bytes it is given, so decoding one is only the check of
// its items; a caller that still needs them passes a copy.
std::expected<TLV8Entries, RemotePairingError> deserialize_tlv8(std::vector<std::uint8_t> bytes);

// The first entry of `type`.
std::optional<TLV8Entry> find_tlv8_entry(const TLV8Entries& entries, TLV8Type type);
// The data of every entry of `type`, joined in order.
std::vector<std::uint8_t> collect_tlv8_values(const TLV8Entries& entries, TLV8Type type);
// Pieces of 255 bytes, the last holding the rest; an empty value gives no entry.
TLV8Entries split_tlv8_value(TLV8Type type, std::span<const std::uint8_t> value);

// The first State entry's first byte must be `expected`: "unexpected pair-setup state: expected 3, got Some(1)".
Result<void> check_pair_setup_state(const TLV8Entries& entries, std::uint8_t expected);
// The first ErrorResponse entry fails: "device returned pairing error: [2]".
Result<void> check_pairing_error(const TLV8Entries& entries);
// The peer's identity from an opened pair-setup identity record (its joined Info items, OPACK-decoded).
Result<PeerDeviceInfo> parse_pair_record_response(const TLV8Entries& entries);

}  // namespace quorlet::remote_pairing
