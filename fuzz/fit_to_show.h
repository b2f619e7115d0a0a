// Whether text taken from a device is fit to show: valid UTF-8 without the control characters a window or a
// terminal would act on.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/text/utf8.h"

// Control characters in valid UTF-8 text: C0 (less those in `allowed`), DEL and C1 (C2 80 to C2 9F).
inline bool has_controls(std::string_view text, std::string_view allowed = {}) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && allowed.find(static_cast<char>(c)) == std::string_view::npos) || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
  }
  return false;
}

inline bool fit_to_show(std::string_view text) { return platform::text::is_valid_utf8(text) && !has_controls(text); }
