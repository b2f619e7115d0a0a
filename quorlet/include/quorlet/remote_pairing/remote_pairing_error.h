// Failures that belong to remote pairing alone, carried by DeviceError::remote_pairing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlet::remote_pairing {

enum class RemotePairingErrorKind : std::uint8_t {
  UnknownTlv,
  MalformedTlv,
  PairingRejected,
  Base64DecodeError,
  PairVerifyFailed,
  SrpAuthFailed,
  ChachaEncryption,
};

class RemotePairingError {
 public:
  static RemotePairingError unknown_tlv(std::uint8_t type) {
    return RemotePairingError(RemotePairingErrorKind::UnknownTlv, type, {});
  }
  static RemotePairingError malformed_tlv() { return RemotePairingError(RemotePairingErrorKind::MalformedTlv, 0, {}); }
  // `reason` is the device's description of the rejection, possibly empty.
  static RemotePairingError pairing_rejected(std::string reason) {
    return RemotePairingError(RemotePairingErrorKind::PairingRejected, 0, std::move(reason));
  }
  // `decoder_text` is the base64 decoder's description of the failure; it is the underlying cause.
  static RemotePairingError base64_decode_error(std::string decoder_text) {
    return RemotePairingError(RemotePairingErrorKind::Base64DecodeError, 0, std::move(decoder_text));
  }
  static RemotePairingError pair_verify_failed() {
    return RemotePairingError(RemotePairingErrorKind::PairVerifyFailed, 0, {});
  }
  static RemotePairingError srp_auth_failed() {
    return RemotePairingError(RemotePairingErrorKind::SrpAuthFailed, 0, {});
  }
  // The cipher reports no detail.
  static RemotePairingError chacha_encryption() {
    return RemotePairingError(RemotePairingErrorKind::ChachaEncryption, 0, {});
  }

  RemotePairingErrorKind kind() const noexcept { return kind_; }
  // The unknown TLV type byte; 0 for the other variants.
  std::uint8_t tlv_type() const noexcept { return tlv_type_; }
  // The rejection reason or the decoder's text; empty for the other variants.
  const std::string& text() const noexcept { return text_; }

  std::string message() const;
  // Only a base64 decoding failure has an underlying cause: the decoder's text.
  std::optional<std::string> cause() const;
  std::string debug() const;

  friend bool operator==(const RemotePairingError&, const RemotePairingError&) = default;

 private:
  RemotePairingError(RemotePairingErrorKind kind, std::uint8_t tlv_type, std::string text)
      : kind_(kind), tlv_type_(tlv_type), text_(std::move(text)) {}

  RemotePairingErrorKind kind_;
  std::uint8_t tlv_type_;
  std::string text_;
};

}  // namespace quorlet::remote_pairing
