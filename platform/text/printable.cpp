#include "platform/text/printable.h"

#include <optional>

#include "platform/text/utf8.h"

namespace platform::text {

namespace {

// The bidirectional formatting character that starts at `at`, if one does. They change the order in which the
// text around them reads (U+202E before "tsilp.live" shows "evil.plist"), so one name could be made to look like
// another. In UTF-8: U+061C is D8 9C; U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069 are
// E2 80 8E, E2 80 8F, E2 80 AA to AE and E2 81 A6 to A9.
std::optional<char32_t> bidi_control_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
  };
  if (byte(0) == 0xD8 && byte(1) == 0x9C) return U'\u061C';
  if (byte(0) != 0xE2 || (byte(1) != 0x80 && byte(1) != 0x81) || (byte(2) & 0xC0) != 0x80) return std::nullopt;
  const char32_t c = 0x2000 + ((byte(1) & 0x3F) << 6) + (byte(2) & 0x3F);
  if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return c;
  return std::nullopt;
}

}  // namespace

std::string_view whole_characters_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back over the continuation bytes of a sequence the bound cuts, to its lead byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && max_bytes - end < 3) --end;
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max_bytes;  // not UTF-8 there: cut anywhere
  return text.substr(0, end);
}

std::string with_controls_replaced(std::string_view text, const std::function<std::string(char32_t)>& replace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += replace(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      out += replace(static_cast<unsigned char>(text[++i]));
    } else if (const auto bidi = bidi_control_at(text, i)) {
      out += replace(*bidi);
      i += *bidi == U'\u061C' ? 1 : 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string printable(std::string_view bytes) {
  return with_controls_replaced(utf8_lossy(bytes), [](char32_t) { return std::string("?"); });
}

std::string printable_excerpt(std::string_view bytes, std::size_t max_bytes) {
  const std::string_view kept = whole_characters_prefix(bytes, max_bytes);
  std::string out = printable(kept);
  // Each invalid byte became three bytes of U+FFFD: cut again, or the excerpt could be three times its bound.
  const bool cut = kept.size() < bytes.size() || out.size() > max_bytes;
  out.resize(whole_characters_prefix(out, max_bytes).size());
  if (cut) out += "...";
  return out;
}

}  // namespace platform::text
