// A device's own words as they go into an error text: the window shows them and the log keeps them, so each is
// bounded and can carry no control characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlet {

inline constexpr std::size_t kMaxDeviceErrorText = 1024;

// At most kMaxDeviceErrorText bytes of `text` (marked "..." when cut), control characters and invalid UTF-8
// replaced.
std::string device_text(std::string_view text);

}  // namespace quorlet
