/*
 * Renders a usbmuxd error as text in two forms, a readable phrase from message() and the kind's
 * name from a shared table in debug(), both adding the stored detail for the same three kinds
 * only.
 */
#include "quorlet/usbmuxd/usbmuxd_error.h"

#include <array>

#include <fmt/format.h>

#include "platform/core/enum_table.h"

namespace quorlet::usbmuxd {

namespace {

using platform::core::EnumRow;

// The size is spelled out, so an eighth row does not compile until the 7 is raised too.
constexpr std::array<EnumRow<UsbmuxdErrorKind>, 7> kKinds = {{
    {UsbmuxdErrorKind::ConnectionRefused, "ConnectionRefused"},
    {UsbmuxdErrorKind::BadCommand, "BadCommand"},
    {UsbmuxdErrorKind::BadDevice, "BadDevice"},
    {UsbmuxdErrorKind::BadVersion, "BadVersion"},
    {UsbmuxdErrorKind::MissingField, "MissingField"},
    {UsbmuxdErrorKind::UnexpectedFieldType, "UnexpectedFieldType"},
    {UsbmuxdErrorKind::UnknownMessageType, "UnknownMessageType"},
}};
static_assert(in_enum_order(kKinds));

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
  // Reached only when kind_ holds a value that has no case above; the text is then empty.
  return {};
}

std::string UsbmuxdError::debug() const {
  switch (kind_) {
    case UsbmuxdErrorKind::MissingField:
    case UsbmuxdErrorKind::UnexpectedFieldType:
    // The detail is quoted and escaped: MissingField with the detail Port gives
    // MissingField("Port").
    case UsbmuxdErrorKind::UnknownMessageType: return fmt::format("{}({:?})", name_in(kKinds, kind_), detail_);
    // A new kind that carries a detail lands here and loses it unless it joins the cases above.
    default: return std::string(name_in(kKinds, kind_));
  }
}

}  // namespace quorlet::usbmuxd
