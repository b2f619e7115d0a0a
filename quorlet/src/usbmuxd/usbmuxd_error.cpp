#include "quorlet/usbmuxd/usbmuxd_error.h"

#include <fmt/format.h>

namespace quorlet::usbmuxd {

namespace {

std::string_view name(UsbmuxdErrorKind kind) {
  switch (kind) {
    case UsbmuxdErrorKind::ConnectionRefused: return "ConnectionRefused";
    case UsbmuxdErrorKind::BadCommand: return "BadCommand";
    case UsbmuxdErrorKind::BadDevice: return "BadDevice";
    case UsbmuxdErrorKind::BadVersion: return "BadVersion";
    case UsbmuxdErrorKind::MissingField: return "MissingField";
    case UsbmuxdErrorKind::UnexpectedFieldType: return "UnexpectedFieldType";
    case UsbmuxdErrorKind::UnknownMessageType: return "UnknownMessageType";
  }
  return "?";
}

}  // namespace

std::string UsbmuxdError::message() const {
  switch (kind_) {
    case UsbmuxdErrorKind::ConnectionRefused: return "device refused connection";
    case UsbmuxdErrorKind::BadCommand: return "bad command";
    case UsbmuxdErrorKind::BadDevice: return "bad device";
    case UsbmuxdErrorKind::BadVersion: return "usb bad version";
    case UsbmuxdErrorKind::MissingField: return fmt::format("request missing required field: {}", detail_);
    case UsbmuxdErrorKind::UnexpectedFieldType: return fmt::format("request field had an unexpected type: {}", detail_);
    case UsbmuxdErrorKind::UnknownMessageType: return fmt::format("unknown or unsupported MessageType: {}", detail_);
  }
  return {};
}

std::string UsbmuxdError::debug() const {
  switch (kind_) {
    case UsbmuxdErrorKind::MissingField:
    case UsbmuxdErrorKind::UnexpectedFieldType:
    case UsbmuxdErrorKind::UnknownMessageType: return fmt::format("{}({:?})", name(kind_), detail_);
    default: return std::string(name(kind_));
  }
}

}  // namespace quorlet::usbmuxd
