// Severity of a log event; a larger value is more verbose.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_word(Level level) noexcept;

}  // namespace platform::log
