#include "quorlet/remote_pairing/remote_pairing_error.h"

#include <string_view>

#include <fmt/format.h>

namespace quorlet::remote_pairing {

namespace {

std::string_view name(RemotePairingErrorKind kind) {
  switch (kind) {
    case RemotePairingErrorKind::UnknownTlv: return "UnknownTlv";
    case RemotePairingErrorKind::MalformedTlv: return "MalformedTlv";
    case RemotePairingErrorKind::PairingRejected: return "PairingRejected";
    case RemotePairingErrorKind::Base64DecodeError: return "Base64DecodeError";
    case RemotePairingErrorKind::PairVerifyFailed: return "PairVerifyFailed";
    case RemotePairingErrorKind::SrpAuthFailed: return "SrpAuthFailed";
    case RemotePairingErrorKind::ChachaEncryption: return "ChachaEncryption";
  }
  return "?";
}

}  // namespace

std::string RemotePairingError::message() const {
  switch (kind_) {
    case RemotePairingErrorKind::UnknownTlv: return fmt::format("Unknown TLV: {}", tlv_type_);
    case RemotePairingErrorKind::MalformedTlv: return "Malformed TLV";
    case RemotePairingErrorKind::PairingRejected: return fmt::format("Pairing rejected: {}", text_);
    case RemotePairingErrorKind::Base64DecodeError: return "Base64 decode error";
    case RemotePairingErrorKind::PairVerifyFailed: return "Pair verify failed";
    case RemotePairingErrorKind::SrpAuthFailed: return "SRP auth failed";
    case RemotePairingErrorKind::ChachaEncryption: return "Chacha encryption error";
  }
  return {};
}

std::optional<std::string> RemotePairingError::cause() const {
  if (kind_ == RemotePairingErrorKind::Base64DecodeError) return text_;
  return std::nullopt;
}

std::string RemotePairingError::debug() const {
  switch (kind_) {
    case RemotePairingErrorKind::UnknownTlv: return fmt::format("{}({})", name(kind_), tlv_type_);
    case RemotePairingErrorKind::PairingRejected:
    case RemotePairingErrorKind::Base64DecodeError: return fmt::format("{}({:?})", name(kind_), text_);
    // The cipher's failure carries no detail of its own.
    case RemotePairingErrorKind::ChachaEncryption: return fmt::format("{}(Error)", name(kind_));
    default: return std::string(name(kind_));
  }
}

}  // namespace quorlet::remote_pairing
