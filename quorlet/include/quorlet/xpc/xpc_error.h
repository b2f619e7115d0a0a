// Failures of the XPC codec and its HTTP/2 transport, carried by DeviceError::xpc.
#pragma once

#include <cstdint>
#include <optional>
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
  // `debug_text` is the peer's GOAWAY debug data as text; `error_code` the error code it sent, none when the frame
  // was too short to hold one.
  static XPCError http_go_away(std::string debug_text, std::optional<std::uint32_t> error_code = std::nullopt) {
    XPCError error(XPCErrorKind::HttpGoAway, 0, std::move(debug_text));
    error.go_away_code_ = error_code;
    return error;
  }

  XPCErrorKind kind() const noexcept { return kind_; }
  // The frame type, setting identifier or XPC type code; 0 for the other variants.
  std::uint32_t number() const noexcept { return number_; }
  // The GOAWAY debug text; empty for the other variants.
  const std::string& text() const noexcept { return text_; }
  // The GOAWAY error code, when the frame held one.
  std::optional<std::uint32_t> go_away_code() const noexcept { return go_away_code_; }

  std::string message() const;
  std::string debug() const;

  friend bool operator==(const XPCError&, const XPCError&) = default;

 private:
  XPCError(XPCErrorKind kind, std::uint32_t number, std::string text)
      : kind_(kind), number_(number), text_(std::move(text)) {}

  XPCErrorKind kind_;
  std::uint32_t number_;
  std::string text_;
  std::optional<std::uint32_t> go_away_code_;
};

}  // namespace quorlet::xpc
