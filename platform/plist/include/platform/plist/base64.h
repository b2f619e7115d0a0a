// Standard base64 (RFC 4648 alphabet, "=" padding), as property-list data elements carry it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

namespace platform::plist {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// White space (space, tab, line feed, carriage return) may appear anywhere; padding is optional but, when present,
// only at the end. Any other character fails.
std::optional<Data> base64_decode(std::string_view text);

// The bytes base64_decode reserves for a text of `text_size` bytes, which it never outgrows.
inline std::size_t base64_decoded_capacity(std::size_t text_size) { return text_size / 4 * 3 + 3; }

// Only the text that encoding gives: no white space, padding exactly where the length needs it, and zero
// leftover low bits in the last character.
std::optional<Data> base64_decode_canonical(std::string_view text);

}  // namespace platform::plist
