/*
 * Turns a RemotePairingError into text in three forms: message() for a reader, cause() for an
 * underlying detail and debug() for a compact form with the kind's name. All three choose by
 * kind_, and tlv_type_ or text_ is read only for the kinds that use it.
 */
#include "quorlet/remote_pairing/remote_pairing_error.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/enum_table.h"

namespace quorlet::remote_pairing {

namespace {

using platform::core::EnumRow;

// debug() takes its names from these rows. A new kind needs a row here, a larger array size and a
// case in message().
constexpr std::array<EnumRow<RemotePairingErrorKind>, 7> kKinds = {{
    {RemotePairingErrorKind::UnknownTlv, "UnknownTlv"},
    {RemotePairingErrorKind::MalformedTlv, "MalformedTlv"},
    {RemotePairingErrorKind::PairingRejected, "PairingRejected"},
    {RemotePairingErrorKind::Base64DecodeError, "Base64DecodeError"},
    {RemotePairingErrorKind::PairVerifyFailed, "PairVerifyFailed"},
    {RemotePairingErrorKind::SrpAuthFailed, "SrpAuthFailed"},
    {RemotePairingErrorKind::ChachaEncryption, "ChachaEncryption"},
}};
static_assert(in_enum_order(kKinds));

}  // namespace

std::string RemotePairingError::message() const {
  switch (kind_) {
    case RemotePairingErrorKind::UnknownTlv: return fmt::format("Unknown TLV: {}", tlv_type_);
    case RemotePairingErrorKind::MalformedTlv: return "Malformed TLV";
    case RemotePairingErrorKind::PairingRejected: return fmt::format("Pairing rejected: {}", text_);
    // The decoder's text is left out here and offered by cause() instead.
    case RemotePairingErrorKind::Base64DecodeError: return "Base64 decode error";
    case RemotePairingErrorKind::PairVerifyFailed: return "Pair verify failed";
    case RemotePairingErrorKind::SrpAuthFailed: return "SRP auth failed";
    case RemotePairingErrorKind::ChachaEncryption: return "Chacha encryption error";
  }
  // Reached only if kind_ holds a value that no case names.
  return {};
}

std::optional<std::string> RemotePairingError::cause() const {
  if (kind_ == RemotePairingErrorKind::Base64DecodeError) return text_;
  return std::nullopt;
}

std::string RemotePairingError::debug() const {
  switch (kind_) {
    // A type of 9 gives "UnknownTlv(9)", where message() gives "Unknown TLV: 9".
    case RemotePairingErrorKind::UnknownTlv: return fmt::format("{}({})", name_in(kKinds, kind_), tlv_type_);
    case RemotePairingErrorKind::PairingRejected:
    // The {:?} format quotes and escapes the text, so a reason of no becomes
    // PairingRejected("no").
    case RemotePairingErrorKind::Base64DecodeError: return fmt::format("{}({:?})", name_in(kKinds, kind_), text_);
    // The cipher's failure carries no detail of its own.
    case RemotePairingErrorKind::ChachaEncryption: return fmt::format("{}(Error)", name_in(kKinds, kind_));
    default: return std::string(name_in(kKinds, kind_));
  }
}

}  // namespace quorlet::remote_pairing
