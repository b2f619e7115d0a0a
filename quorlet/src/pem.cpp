#include "quorlet/pem.h"

#include <algorithm>
#include <optional>

#include "platform/plist/base64.h"
#include "platform/text/utf8.h"

namespace quorlet {
namespace {

// Certificates and keys are a few KiB; a section beyond this is not one of them.
constexpr std::size_t kMaxSectionSize = 1024 * 1024;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// The length of the Unicode white-space character that starts `text`, or 0. Beyond ASCII these are U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, matched in their UTF-8 form.
std::size_t unicode_space_length(std::string_view text) {
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0; };
  const std::uint8_t b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (b0 == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Text made only of base64 characters and white space, with blanks and line breaks removed; nothing when the
// bytes are anything else.
std::optional<std::string> bare_base64_body(std::string_view text) {
  if (!platform::text::is_valid_utf8(text)) return std::nullopt;
  std::string body;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_base64_char(text[pos])) {
      body.push_back(text[pos++]);
    } else if (const std::size_t space = unicode_space_length(text.substr(pos))) {
      const char c = text[pos];
      if (c != ' ' && c != '\r' && c != '\n') body.append(text.substr(pos, space));
      pos += space;
    } else {
      return std::nullopt;
    }
  }
  return body;
}

PemError pem_error(PemError::Kind kind, std::string message) { return PemError{kind, std::move(message)}; }

std::vector<std::uint8_t> wrap(std::string_view body, std::string_view label) {
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    if (i > 0) pem.push_back('\n');
    pem.append(body.substr(i, 64));
  }
  pem += "\n-----END " + std::string(label) + "-----";
  return {pem.begin(), pem.end()};
}

}  // namespace

std::vector<std::uint8_t> ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (platform::text::is_valid_utf8(text) && text.find("-----BEGIN") != std::string_view::npos &&
      text.find("-----END") != std::string_view::npos)
    return {bytes.begin(), bytes.end()};
  if (auto bare = bare_base64_body(text)) return wrap(*bare, label);
  return pem_encode(bytes, label);
}

std::vector<std::uint8_t> pem_encode(std::span<const std::uint8_t> der, std::string_view label) {
  return wrap(platform::plist::base64_encode(der), label);
}

std::expected<std::vector<std::uint8_t>, PemError> pem_first_section(std::span<const std::uint8_t> bytes,
                                                                     std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t label_start = pos + kBegin.size();
    const std::size_t line_end = std::min(text.find('\n', label_start), text.size());
    const std::size_t label_end = text.find(kDashes, label_start);
    if (label_end == std::string_view::npos || label_end > line_end)
      return std::unexpected(pem_error(PemError::Kind::IllegalSectionStart, "illegal section start"));
    const std::string_view section_label = text.substr(label_start, label_end - label_start);
    const std::size_t body_start = label_end + kDashes.size();

    const std::string end_marker = "-----END " + std::string(section_label) + "-----";
    const std::size_t end = text.find(end_marker, body_start);
    if (end == std::string_view::npos)
      return std::unexpected(
          pem_error(PemError::Kind::MissingEndMarker, "missing section end marker: " + std::string(section_label)));
    if (end - body_start > kMaxSectionSize)
      return std::unexpected(pem_error(PemError::Kind::SectionTooLarge, "section too large"));
    if (section_label == label) {
      const std::string_view body = text.substr(body_start, end - body_start);
      // A section with nothing between its markers holds no item.
      if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return std::unexpected(pem_error(PemError::Kind::NoItemsFound, "no items found"));
      auto der = platform::plist::base64_decode(body);
      if (!der) return std::unexpected(pem_error(PemError::Kind::Base64Decode, "base64 decode error"));
      return std::move(*der);
    }
    pos = end + end_marker.size();
  }
  return std::unexpected(pem_error(PemError::Kind::NoItemsFound, "no items found"));
}

}  // namespace quorlet
