// Failures of the XPC codec and its HTTP/2 transport, carried by DeviceError::xpc.
#pragma once

#include <cstdint>
#include <string>

namespace quorlet::xpc {

enum class XPCErrorKind : std::uint8_t {
  UnknownFrame,
  UnknownHttpSetting,
  UninitializedStreamId,
  UnknownXpcType,
  MalformedXpc,
  InvalidXpcMagic,
  UnexpectedXpcVersion,
  InvalidCString,
  HttpStreamReset,
  HttpGoAway,
};

class XPCError {
 public:
  static XPCError unknown_frame(std::uint8_t frame_type) {
    return XPCError(XPCErrorKind::UnknownFrame, frame_type, {});
  }
  static XPCError unknown_http_setting(std::uint16_t identifier) {
    return XPCError(XPCErrorKind::UnknownHttpSetting, identifier, {});
  }
  static XPCError uninitialized_stream_id() { return XPCError(XPCErrorKind::UninitializedStreamId, 0, {}); }
  static XPCError unknown_xpc_type(std::uint32_t type_code) {
    return XPCError(XPCErrorKind::UnknownXpcType, type_code, {});
  }
  static XPCError malformed_xpc() { return XPCError(XPCErrorKind::MalformedXpc, 0, {}); }
  static XPCError invalid_xpc_magic() { return XPCError(XPCErrorKind::InvalidXpcMagic, 0, {}); }
  static XPCError unexpected_xpc_version() { return XPCError(XPCErrorKind::UnexpectedXpcVersion, 0, {}); }
  static XPCError invalid_c_string() { return XPCError(XPCErrorKind::InvalidCString, 0, {}); }
  static XPCError http_stream_reset() { return XPCError(XPCErrorKind::HttpStreamReset, 0, {}); }
  // `debug_text` is the peer's GOAWAY debug data as text.
  static XPCError http_go_away(std::string debug_text) {
    return XPCError(XPCErrorKind::HttpGoAway, 0, std::move(debug_text));
  }

  XPCErrorKind kind() const noexcept { return kind_; }
  // The frame type, setting identifier or XPC type code; 0 for the other variants.
  std::uint32_t number() const noexcept { return number_; }
  // The GOAWAY debug text; empty for the other variants.
  const std::string& text() const noexcept { return text_; }

  std::string message() const;
  std::string debug() const;

  friend bool operator==(const XPCError&, const XPCError&) = default;

 private:
  XPCError(XPCErrorKind kind, std::uint32_t number, std::string text)
      : kind_(kind), number_(number), text_(std::move(text)) {}

  XPCErrorKind kind_;
  std::uint32_t number_;
  std::string text_;
};

}  // namespace quorlet::xpc
