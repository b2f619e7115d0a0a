// PEM text: wrapping stored certificates and keys, and reading the first section with a given label.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlet {

struct PemError {
  enum class Kind { NoItemsFound, MissingEndMarker, IllegalSectionStart, Base64Decode, SectionTooLarge };
  Kind kind;
  std::string message;
};

// Text that already holds BEGIN and END markers is returned unchanged; bare base64 text (white space allowed) is
// wrapped as it is; anything else is base64-encoded first. Lines of 64 characters, no line ending after END.
std::vector<std::uint8_t> ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label);

// DER bytes as PEM text, whatever characters they happen to be made of; the same lines as ensure_pem.
std::vector<std::uint8_t> pem_encode(std::span<const std::uint8_t> der, std::string_view label);

// The DER bytes of the first section labelled `label`; sections with other labels are skipped.
std::expected<std::vector<std::uint8_t>, PemError> pem_first_section(std::span<const std::uint8_t> text,
                                                                     std::string_view label);

}  // namespace quorlet
