// Failures of the device multiplexer protocol, carried by DeviceError::usbmuxd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlet::usbmuxd {

enum class UsbmuxdErrorKind : std::uint8_t {
  ConnectionRefused,
  BadCommand,
  BadDevice,
  BadVersion,
  MissingField,
  UnexpectedFieldType,
  UnknownMessageType,
};

class UsbmuxdError {
 public:
  static UsbmuxdError connection_refused() { return UsbmuxdError(UsbmuxdErrorKind::ConnectionRefused, {}); }
  static UsbmuxdError bad_command() { return UsbmuxdError(UsbmuxdErrorKind::BadCommand, {}); }
  static UsbmuxdError bad_device() { return UsbmuxdError(UsbmuxdErrorKind::BadDevice, {}); }
  static UsbmuxdError bad_version() { return UsbmuxdError(UsbmuxdErrorKind::BadVersion, {}); }
  // `field` is the name of the request field.
  static UsbmuxdError missing_field(std::string field) {
    return UsbmuxdError(UsbmuxdErrorKind::MissingField, std::move(field));
  }
  static UsbmuxdError unexpected_field_type(std::string field) {
    return UsbmuxdError(UsbmuxdErrorKind::UnexpectedFieldType, std::move(field));
  }
  // `message_type` is the received MessageType as text.
  static UsbmuxdError unknown_message_type(std::string message_type) {
    return UsbmuxdError(UsbmuxdErrorKind::UnknownMessageType, std::move(message_type));
  }

  UsbmuxdErrorKind kind() const noexcept { return kind_; }
  // The field name or message type; empty for the variants without one.
  const std::string& detail() const noexcept { return detail_; }

  std::string message() const;
  std::string debug() const;

  friend bool operator==(const UsbmuxdError&, const UsbmuxdError&) = default;

 private:
  UsbmuxdError(UsbmuxdErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  UsbmuxdErrorKind kind_;
  std::string detail_;
};

}  // namespace quorlet::usbmuxd
