#include "quorlet/xpc/xpc_error.h"

#include <string_view>

#include <fmt/format.h>

namespace quorlet::xpc {

namespace {

std::string_view name(XPCErrorKind kind) {
  switch (kind) {
    case XPCErrorKind::UnknownFrame: return "UnknownFrame";
    case XPCErrorKind::UnknownHttpSetting: return "UnknownHttpSetting";
    case XPCErrorKind::UninitializedStreamId: return "UninitializedStreamId";
    case XPCErrorKind::UnknownXpcType: return "UnknownXpcType";
    case XPCErrorKind::MalformedXpc: return "MalformedXpc";
    case XPCErrorKind::InvalidXpcMagic: return "InvalidXpcMagic";
    case XPCErrorKind::UnexpectedXpcVersion: return "UnexpectedXpcVersion";
    case XPCErrorKind::InvalidCString: return "InvalidCString";
    case XPCErrorKind::HttpStreamReset: return "HttpStreamReset";
    case XPCErrorKind::HttpGoAway: return "HttpGoAway";
  }
  return "?";
}

}  // namespace

std::string XPCError::message() const {
  switch (kind_) {
    case XPCErrorKind::UnknownFrame: return fmt::format("unknown http frame type: {}", number_);
    case XPCErrorKind::UnknownHttpSetting: return fmt::format("unknown http setting type: {}", number_);
    case XPCErrorKind::UninitializedStreamId: return "uninitialized stream ID";
    case XPCErrorKind::UnknownXpcType: return fmt::format("unknown XPC type: {}", number_);
    case XPCErrorKind::MalformedXpc: return "malformed XPC message";
    case XPCErrorKind::InvalidXpcMagic: return "invalid XPC magic";
    case XPCErrorKind::UnexpectedXpcVersion: return "unexpected XPC version";
    case XPCErrorKind::InvalidCString: return "invalid C string";
    case XPCErrorKind::HttpStreamReset: return "stream reset";
    case XPCErrorKind::HttpGoAway: return fmt::format("go away packet received: {}", text_);
  }
  return {};
}

std::string XPCError::debug() const {
  switch (kind_) {
    case XPCErrorKind::UnknownFrame:
    case XPCErrorKind::UnknownHttpSetting:
    case XPCErrorKind::UnknownXpcType: return fmt::format("{}({})", name(kind_), number_);
    case XPCErrorKind::HttpGoAway: return fmt::format("{}({:?})", name(kind_), text_);
    default: return std::string(name(kind_));
  }
}

}  // namespace quorlet::xpc
