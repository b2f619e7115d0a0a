// Messages for mapping property-list dictionaries onto typed records: a missing key, a value of the wrong kind.
// Found values are described by kind only (plus numbers and booleans), so a key or certificate that arrives in
// the wrong place is never copied into a message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

namespace quorlet::record {

std::string describe(const platform::plist::Value& value);
std::string missing_field(std::string_view key);
std::string invalid_type(const platform::plist::Value& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

std::expected<std::string, std::string> as_string(const platform::plist::Value& value);
std::expected<platform::plist::Data, std::string> as_data(const platform::plist::Value& value);
std::expected<std::uint32_t, std::string> as_u32(const platform::plist::Value& value);

}  // namespace quorlet::record
