#include "quorlet/plist_text.h"

namespace quorlet {

std::string pretty_print_plist(const plist::Value& value) { return pretty_print_indented(value, 0); }

std::string pretty_print_indented(const plist::Value&, unsigned) { return {}; }

std::string pretty_print_dictionary(const plist::Dictionary&) { return {}; }

std::expected<std::vector<std::uint8_t>, plist::WriteError> plist_to_xml_bytes(const plist::Value& value) {
  auto text = plist::write_xml(value, {});
  if (!text) return std::unexpected(text.error());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace quorlet
