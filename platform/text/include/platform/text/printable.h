// Text a peer supplies, made fit to show: bounded in size and unable to garble the window or a terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::text {

// The longest start of `text` of at most `max_bytes` bytes that does not end inside a UTF-8 sequence.
std::string_view whole_characters_prefix(std::string_view text, std::size_t max_bytes);

// `text` (valid UTF-8) with each control character (C0, DEL, C1) and each bidirectional formatting character
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) replaced by what `replace` gives for it.
std::string with_controls_replaced(std::string_view text, const std::function<std::string(char32_t)>& replace);

// `bytes` with invalid UTF-8 replaced by U+FFFD and control and bidirectional formatting characters by '?'.
std::string printable(std::string_view bytes);

// At most `max_bytes` of `bytes`, cut between characters, made printable, then "..." when something was cut.
std::string printable_excerpt(std::string_view bytes, std::size_t max_bytes);

}  // namespace platform::text
