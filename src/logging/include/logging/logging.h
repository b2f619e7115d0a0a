// Start-up of the process-wide log pipeline: filter, console and the in-memory buffer the window shows.
#pragma once

#include <memory>
#include <string_view>

#include "logging/log_buffer.h"

namespace tallowick::logging {

// Used when TALLOWICK_LOG is unset, blank or does not parse.
inline constexpr std::string_view default_directives = "warn,tallowick=debug,quorlet=info";

// Installs the pipeline and returns the buffer it fills. Called once, before anything logs; a second call is
// a broken invariant.
std::shared_ptr<LogBuffer> init();

}  // namespace tallowick::logging
