/*
 * Builds, reads and prints TLV8 records, which are runs of items made of a type byte, a length
 * byte and up to 255 value bytes. A record is held as one buffer in its wire form with a count of
 * its items, and iterating gives views into that buffer. A longer value is split over several
 * items of one type and joined again on reading. Received bytes go through deserialize_tlv8 first,
 * which checks every item, and the lookups and pairing checks then work on its result.
 */
#include "quorlet/remote_pairing/tlv.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/core/enum_table.h"
#include "platform/log/bounded_text.h"
#include "quorlet/remote_pairing/opack.h"

namespace quorlet::remote_pairing {

namespace {

using platform::core::EnumRow;

// Serves both for names in logs and as the list of types accepted from a peer. A new type goes in
// at its place by value, which the assertion below checks, and the array size grows with it.
constexpr std::array<EnumRow<TLV8Type>, 31> kTypes = {{
    {TLV8Type::Method, "Method"},
    {TLV8Type::Identifier, "Identifier"},
    {TLV8Type::Salt, "Salt"},
    {TLV8Type::PublicKey, "PublicKey"},
    {TLV8Type::Proof, "Proof"},
    {TLV8Type::EncryptedData, "EncryptedData"},
    {TLV8Type::State, "State"},
    {TLV8Type::ErrorResponse, "ErrorResponse"},
    {TLV8Type::RetryDelay, "RetryDelay"},
    {TLV8Type::Certificate, "Certificate"},
    {TLV8Type::Signature, "Signature"},
    {TLV8Type::Permissions, "Permissions"},
    {TLV8Type::FragmentData, "FragmentData"},
    {TLV8Type::FragmentLast, "FragmentLast"},
    {TLV8Type::SessionId, "SessionId"},
    {TLV8Type::Ttl, "Ttl"},
    {TLV8Type::ExtraData, "ExtraData"},
    {TLV8Type::Info, "Info"},
    {TLV8Type::Acl, "Acl"},
    {TLV8Type::Flags, "Flags"},
    {TLV8Type::ValidationData, "ValidationData"},
    {TLV8Type::MfiAuthToken, "MfiAuthToken"},
    {TLV8Type::MfiProductType, "MfiProductType"},
    {TLV8Type::SerialNumber, "SerialNumber"},
    {TLV8Type::MfiAuthTokenUuid, "MfiAuthTokenUuid"},
    {TLV8Type::AppFlags, "AppFlags"},
    {TLV8Type::OwnershipProof, "OwnershipProof"},
    {TLV8Type::SetupCodeType, "SetupCodeType"},
    {TLV8Type::ProductionData, "ProductionData"},
    {TLV8Type::AppInfo, "AppInfo"},
    {TLV8Type::Separator, "Separator"},
}};
static_assert(in_rising_order(kTypes));

// Looked up for every item a peer sends, so a byte indexes it.
constexpr std::array<bool, 256> kKnownTypes = [] {
  // Filled at compile time from kTypes, so the two cannot drift apart. There is a slot for each
  // value of a byte, so the lookup needs no range check.
  std::array<bool, 256> known{};
  for (const auto& row : kTypes) known[static_cast<std::uint8_t>(row.value)] = true;
  return known;
}();

bool known_type(std::uint8_t t) { return kKnownTypes[t]; }

// How far ahead of the item being checked the record is fetched: about sixteen 255-byte items, as far as a page.
constexpr std::size_t kFetchAhead = 4096;

}  // namespace

std::string_view name(TLV8Type type) noexcept { return name_in(kTypes, type); }

TLV8Entries::TLV8Entries(std::initializer_list<std::pair<TLV8Type, std::vector<std::uint8_t>>> items) {
  // Goes through push_back, so a value over 255 bytes throws here too.
  for (const auto& [type, value] : items) push_back({type, value});
}

void TLV8Entries::push_back(TLV8Entry entry) {
  // The length is a single byte, so longer values must go through split_tlv8_value.
  if (entry.data.size() > 255) throw std::invalid_argument("TLV8 entry longer than 255 bytes");
  // Gathered first, since the value may be a view of this record's own buffer, which the insert can move.
  std::array<std::uint8_t, 2 + 255> item;
  item[0] = static_cast<std::uint8_t>(entry.tlv_type);
  item[1] = static_cast<std::uint8_t>(entry.data.size());
  std::copy(entry.data.begin(), entry.data.end(), item.begin() + 2);
  // Inserts only the part of `item` that was filled: a one-byte value makes three bytes.
  bytes_.insert(bytes_.end(), item.begin(), item.begin() + 2 + static_cast<std::ptrdiff_t>(entry.data.size()));
  ++count_;
}

std::string debug(const TLV8Entry& entry) {
  return fmt::format("TLV8Entry {{ tlv_type: {}, data: [{}] }}", name(entry.tlv_type), fmt::join(entry.data, ", "));
}

// The forms of a whole record keep to the bound of a log message: a record from a device may be megabytes long.

std::string debug(const TLV8Entries& entries) {
  platform::log::BoundedText out;
  out += "[";
  const char* separator = "";
  for (const TLV8Entry entry : entries) {
    if (out.full()) break;
    // Yields the empty string for the first item and a comma from then on.
    out += std::exchange(separator, ", ");
    out += debug(entry);
  }
  out += "]";
  return std::move(out).take();
}

std::string pretty_debug(const TLV8Entries& entries) {
  if (entries.empty()) return "[]";
  platform::log::BoundedText out;
  out += "[\n";
  for (const TLV8Entry entry : entries) {
    if (out.full()) break;
    out += fmt::format("    TLV8Entry {{\n        tlv_type: {},\n        data: ", name(entry.tlv_type));
    if (entry.data.empty()) {
      out += "[],\n";
    } else {
      out += "[\n";
      for (std::uint8_t byte : entry.data) out += fmt::format("            {},\n", byte);
      out += "        ],\n";
    }
    out += "    },\n";
  }
  out += "]";
  return std::move(out).take();
}

// Shows types and sizes only, so no value bytes reach the log.
std::string summary(const TLV8Entries& entries) {
  platform::log::BoundedText out;
  out += "[";
  const char* separator = "";
  for (const TLV8Entry entry : entries) {
    if (out.full()) break;
    out += fmt::format("{}{} ({} bytes)", std::exchange(separator, ", "), name(entry.tlv_type), entry.data.size());
  }
  out += "]";
  return std::move(out).take();
}

// The buffer is already in wire form, so this is a plain copy.
std::vector<std::uint8_t> serialize_tlv8(const TLV8Entries& entries) { return entries.bytes_; }

// Checks the buffer in place and then takes it over, so no value is copied. One bad item rejects
// the whole record.
std::expected<TLV8Entries, RemotePairingError> deserialize_tlv8(std::vector<std::uint8_t> bytes) {
  TLV8Entries entries;
  std::size_t position = 0;
  while (bytes.size() - position >= 2) {
    // Each item's place follows from the length before it, so in a record larger than the caches every item would
    // wait on memory in turn; the items lie one after another, so the bytes read next are fetched a fixed distance
    // ahead.
    __builtin_prefetch(bytes.data() + std::min(position + kFetchAhead, bytes.size()));
    // Two bytes are known to be left, so the length can be read. The value's end is checked next,
    // ahead of the type, so a cut-off item of unknown type counts as malformed.
    const std::size_t length = bytes[position + 1];
    if (position + 2 + length > bytes.size()) return std::unexpected(RemotePairingError::malformed_tlv());
    const std::uint8_t type = bytes[position];
    if (!known_type(type)) return std::unexpected(RemotePairingError::unknown_tlv(type));
    position += 2 + length;
    ++entries.count_;
  }
  // A single byte after the last item cannot form another and is cut off, so the buffer holds
  // whole items only: an item of three bytes and one stray byte leaves three.
  bytes.resize(position);
  entries.bytes_ = std::move(bytes);
  return entries;
}

// Returns the first match only. Its data is a view into `entries`, which must outlive it.
std::optional<TLV8Entry> find_tlv8_entry(const TLV8Entries& entries, TLV8Type type) {
  for (const TLV8Entry entry : entries)
    if (entry.tlv_type == type) return entry;
  return std::nullopt;
}

// Joins every item of the type in order, whether or not they are adjacent. An absent type and an
// empty value both give an empty result.
std::vector<std::uint8_t> collect_tlv8_values(const TLV8Entries& entries, TLV8Type type) {
  // Sized first, so joining a large value takes its size once rather than growing through copies of it.
  std::size_t size = 0;
  for (const TLV8Entry entry : entries)
    if (entry.tlv_type == type) size += entry.data.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (const TLV8Entry entry : entries)
    if (entry.tlv_type == type) out.insert(out.end(), entry.data.begin(), entry.data.end());
  return out;
}

// A value of 600 bytes becomes items of 255, 255 and 90, and one of exactly 255 a single item. An
// empty value gives no item at all, so the type is then missing from the record.
TLV8Entries split_tlv8_value(TLV8Type type, std::span<const std::uint8_t> value) {
  TLV8Entries entries;
  for (std::size_t position = 0; position < value.size(); position += 255)
    entries.push_back({type, value.subspan(position, std::min<std::size_t>(255, value.size() - position))});
  return entries;
}

Result<void> check_pair_setup_state(const TLV8Entries& entries, std::uint8_t expected) {
  const auto state = find_tlv8_entry(entries, TLV8Type::State);
  // Only the first byte is compared. A missing state and an empty one both fail, and both are
  // reported as None.
  if (state && !state->data.empty() && state->data[0] == expected) return {};
  const std::string got = state && !state->data.empty() ? fmt::format("Some({})", state->data[0]) : "None";
  return std::unexpected(
      DeviceError::unexpected_response(fmt::format("unexpected pair-setup state: expected {}, got {}", expected, got)));
}

Result<void> check_pairing_error(const TLV8Entries& entries) {
  // The presence of the item is the error, even when its value is empty.
  if (const auto error = find_tlv8_entry(entries, TLV8Type::ErrorResponse)) {
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("device returned pairing error: [{}]", fmt::join(error->data, ", "))));
  }
  return {};
}

Result<PeerDeviceInfo> parse_pair_record_response(const TLV8Entries& entries) {
  // Checked before the info, so that a refusal by the device is not reported as a missing payload.
  if (find_tlv8_entry(entries, TLV8Type::ErrorResponse))
    return std::unexpected(DeviceError::unexpected_response("TLV error response in pair record save"));
  // Joined rather than looked up, because info over 255 bytes arrives in several items and the
  // first alone would not decode.
  const auto info = collect_tlv8_values(entries, TLV8Type::Info);
  if (info.empty())
    return std::unexpected(DeviceError::unexpected_response("missing info payload in pair record response"));
  auto decoded = opack_decode(info);
  if (!decoded) {
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("failed to parse OPACK info payload from pair record response: {}", decoded.error())));
  }
  const auto* dictionary = decoded->as_dict();
  if (!dictionary) return std::unexpected(DeviceError::unexpected_response("info OPACK payload is not a dictionary"));
  return PeerDeviceInfo::from_dictionary(*dictionary);
}

}  // namespace quorlet::remote_pairing
