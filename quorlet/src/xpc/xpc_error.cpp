#include "quorlet/xpc/xpc_error.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "enum_table.h"

namespace quorlet::xpc {

namespace {

constexpr std::array<EnumRow<XPCErrorKind>, 10> kKinds = {{
    {XPCErrorKind::UnknownFrame, "UnknownFrame"},
    {XPCErrorKind::UnknownHttpSetting, "UnknownHttpSetting"},
    {XPCErrorKind::UninitializedStreamId, "UninitializedStreamId"},
    {XPCErrorKind::UnknownXpcType, "UnknownXpcType"},
    {XPCErrorKind::MalformedXpc, "MalformedXpc"},
    {XPCErrorKind::InvalidXpcMagic, "InvalidXpcMagic"},
    {XPCErrorKind::UnexpectedXpcVersion, "UnexpectedXpcVersion"},
    {XPCErrorKind::InvalidCString, "InvalidCString"},
    {XPCErrorKind::HttpStreamReset, "HttpStreamReset"},
    {XPCErrorKind::HttpGoAway, "HttpGoAway"},
}};
static_assert(in_enum_order(kKinds));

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
    case XPCErrorKind::UnknownXpcType: return fmt::format("{}({})", name_in(kKinds, kind_), number_);
    case XPCErrorKind::HttpGoAway: return fmt::format("{}({:?})", name_in(kKinds, kind_), text_);
    default: return std::string(name_in(kKinds, kind_));
  }
}

}  // namespace quorlet::xpc
