// The one-line text under which a device-library failure reaches the front end.
#pragma once

#include <string>

#include "quorlet/error.h"

namespace tallowick::backend {

// The error's display text followed by each underlying cause, nearest first, joined with ": ".
std::string error_text(const quorlet::DeviceError& error);

}  // namespace tallowick::backend
