// UTF-8 checks inside the device library; the one implementation lives with the property-list code.
#pragma once

#include <string_view>

#include "platform/plist/utf8.h"

namespace quorlet::utf8 {

inline bool is_valid(std::string_view text) { return platform::plist::is_valid_utf8(text); }

}  // namespace quorlet::utf8
