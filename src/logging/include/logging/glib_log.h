// The toolkit's own messages (GLib's log, which GTK and its modules such as dconf write to) in our log.
#pragma once

#include <string>
#include <string_view>

#include "platform/log/level.h"

namespace tallowick::logging {

// Sends every GLib message from now on to our pipeline instead of standard error. Once per process.
void route_glib_log();

// "glib::<domain>", the domain's characters that a filter directive cannot name turned into '_'; "glib" without a
// domain.
std::string glib_target(std::string_view domain);

// The level a GLib message of `domain` gets here. dconf, which only keeps the save dialog's own preferences, warns
// on every use where no session bus runs; losing those preferences costs nothing, so it is information.
platform::log::Level glib_level(int glib_flags, std::string_view domain);

}  // namespace tallowick::logging
