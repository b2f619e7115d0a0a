// Whether text taken from a device is fit to show: valid UTF-8 without the control characters a window or a
// terminal would act on.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/text/utf8.h"

// U+061C, U+200E, U+200F, U+202A to U+202E or U+2066 to U+2069 starting at `i`: they reorder how text reads.
inline bool bidi_formatting_at(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  if (at(0) == 0xD8 && at(1) == 0x9C) return true;
  if (at(0) != 0xE2) return false;
  if (at(1) == 0x80) return at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xAA && at(2) <= 0xAE);
  return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9;
}

// Control characters in valid UTF-8 text: C0 (less those in `allowed`), DEL, C1 (C2 80 to C2 9F) and the
// bidirectional formatting characters.
inline bool has_controls(std::string_view text, std::string_view allowed = {}) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && allowed.find(static_cast<char>(c)) == std::string_view::npos) || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    if (bidi_formatting_at(text, i)) return true;
  }
  return false;
}

inline bool fit_to_show(std::string_view text) { return platform::text::is_valid_utf8(text) && !has_controls(text); }
