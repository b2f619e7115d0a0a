/*
 * Turns an XPC error into text in two forms: a sentence to read and a compact form that starts
 * with the kind's name. Both switch on the stored kind and add just the details that kind carries:
 * a number for the unknown-type kinds, a text and an optional code for a go-away. The compact form
 * takes its names from a table checked at compile time, and the go-away sentence gets the code's
 * symbolic name from a helper.
 */
#include "quorlet/xpc/xpc_error.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/enum_table.h"

namespace quorlet::xpc {

namespace {

using platform::core::EnumRow;

// debug() takes its names from here. The array size is written out, so an added kind needs both a
// new row and a higher count.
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
// Evaluated at compile time: a table that fails the order check does not build.
static_assert(in_enum_order(kKinds));

// The HTTP/2 error codes by name, for the peer's reason to go away.
std::string error_code_text(std::uint32_t code) {
  // Indexed by the code itself, so a name's position is its value: CANCEL sits at index 8 and
  // stands for 0x8. Moving or dropping an entry would misname those after it.
  constexpr std::array<std::string_view, 14> kNames = {"NO_ERROR",
                                                       "PROTOCOL_ERROR",
                                                       "INTERNAL_ERROR",
                                                       "FLOW_CONTROL_ERROR",
                                                       "SETTINGS_TIMEOUT",
                                                       "STREAM_CLOSED",
                                                       "FRAME_SIZE_ERROR",
                                                       "REFUSED_STREAM",
                                                       "CANCEL",
                                                       "COMPRESSION_ERROR",
                                                       "CONNECT_ERROR",
                                                       "ENHANCE_YOUR_CALM",
                                                       "INADEQUATE_SECURITY",
                                                       "HTTP_1_1_REQUIRED"};
  // Code 11 gives "ENHANCE_YOUR_CALM (0xb)"; 14 and above have no name here and give the bare hex,
  // 14 as "0xe".
  if (code < kNames.size()) return fmt::format("{} (0x{:x})", kNames[code], code);
  return fmt::format("0x{:x}", code);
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
    case XPCErrorKind::HttpGoAway:
      // The sentence depends on what the go-away holds: text alone, code alone, or both. Without a
      // code the text is printed even when empty.
      if (!go_away_code_) return fmt::format("go away packet received: {}", text_);
      if (text_.empty()) return fmt::format("go away packet received: error code {}", error_code_text(*go_away_code_));
      return fmt::format("go away packet received: {} (error code {})", text_, error_code_text(*go_away_code_));
  }
  // Reached only if kind_ holds a value outside the cases above; the result is then an empty
  // string.
  return {};
}

std::string XPCError::debug() const {
  switch (kind_) {
    case XPCErrorKind::UnknownFrame:
    case XPCErrorKind::UnknownHttpSetting:
    case XPCErrorKind::UnknownXpcType: return fmt::format("{}({})", name_in(kKinds, kind_), number_);
    case XPCErrorKind::HttpGoAway:
      // The debug format quotes and escapes the text, so a line break or a quote inside it stays
      // visible as an escape.
      if (!go_away_code_) return fmt::format("{}({:?})", name_in(kKinds, kind_), text_);
      // The code is plain decimal here, unlike in message(): text bye with code 11 gives
      // HttpGoAway("bye", 11).
      return fmt::format("{}({:?}, {})", name_in(kKinds, kind_), text_, *go_away_code_);
    default: return std::string(name_in(kKinds, kind_));
  }
}

}  // namespace quorlet::xpc
