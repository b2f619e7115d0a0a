#include "platform/text/printable.h"

#include "platform/text/utf8.h"

namespace platform::text {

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
