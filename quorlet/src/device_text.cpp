/*
 * Applies the shared printable-excerpt helper with this program's length bound.
 */
#include "device_text.h"

#include "platform/text/printable.h"

namespace quorlet {

std::string device_text(std::string_view text) { return platform::text::printable_excerpt(text, kMaxDeviceErrorText); }

}  // namespace quorlet
