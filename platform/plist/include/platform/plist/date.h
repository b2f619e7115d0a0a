// Dates as ISO 8601 text in UTC with whole seconds ("2024-05-01T12:00:00Z"), the form XML property lists use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

namespace platform::plist {

// The date rounded down to its second; nothing for dates outside the years 1 to 9999 or not finite.
std::optional<std::string> format_date(Date date);

// Exactly "YYYY-MM-DDTHH:MM:SSZ" with a valid calendar date and time.
std::optional<Date> parse_date(std::string_view text);

}  // namespace platform::plist
