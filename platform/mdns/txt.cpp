/*
 * Turns Avahi's linked list of TXT strings into properties, splitting each at its first "=" and
 * restoring the record's order at the end.
 */
#include "platform/mdns/txt.h"

#include <algorithm>
#include <string_view>

namespace platform::mdns {

// Avahi keeps a TXT list newest first; the record's order is the reverse.
std::vector<TxtProperty> txt_properties(AvahiStringList* list) {
  std::vector<TxtProperty> properties;
  for (auto* item = list; item; item = avahi_string_list_get_next(item)) {
    const auto* text = reinterpret_cast<const char*>(avahi_string_list_get_text(item));
    // Built with the stored size because a value may contain zero bytes.
    const std::string_view entry(text, avahi_string_list_get_size(item));
    const auto equals = entry.find('=');
    // "a" has no value, "a=" has an empty one, and "a=b=c" has the value "b=c".
    if (equals == std::string_view::npos) {
      properties.push_back({std::string(entry), std::nullopt});
    } else {
      auto value = entry.substr(equals + 1);
      properties.push_back(
          {std::string(entry.substr(0, equals)), std::vector<std::uint8_t>(value.begin(), value.end())});
    }
  }
  std::reverse(properties.begin(), properties.end());
  return properties;
}

}  // namespace platform::mdns
