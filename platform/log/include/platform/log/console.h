// The human-readable console line of a log event.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/log/level.h"

namespace platform::log {

// "2026-01-02T03:04:05.123456Z  INFO target: message", the level (and, with colour, the time and target)
// wrapped in ANSI colour sequences when `colour` is set. No trailing newline. Of a message longer than
// kMaxMessageBytes the line shows that much and then "... (N more bytes not shown)".
std::string console_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                         std::string_view message, bool colour);

// Colours stay on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool colour_from_env();

// Colours for lines written to `fd`: only on a terminal, where they are read, not in a file or pipe, where they
// would stay as escape codes; and NO_COLOR is honoured as colour_from_env says.
bool colour_for_console(int fd);

}  // namespace platform::log
