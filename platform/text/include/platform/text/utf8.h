// UTF-8 checks and encoding: the one place every layer asks whether bytes are well-formed text.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends one Unicode scalar value (the caller has checked that it is one).
void append_utf8(std::string& out, char32_t code_point);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform::text
