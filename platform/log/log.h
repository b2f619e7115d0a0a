// The shared log facility: structured events with a level and a target (the module path), filtered per target.
//
// Messages are formatted only when their event is enabled, so debug texts that print whole property lists cost
// nothing when debug is off. Fields are written into the message as " name=value" after the message text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string message);

}  // namespace platform::log

#define TLOG(level, target, ...)                                                   \
  do {                                                                             \
    if (::platform::log::enabled(level, target))                                   \
      ::platform::log::write(level, target, ::fmt::format(__VA_ARGS__));           \
  } while (0)

#define LOG_ERROR(target, ...) TLOG(::platform::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TLOG(::platform::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TLOG(::platform::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TLOG(::platform::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) TLOG(::platform::log::Level::Trace, target, __VA_ARGS__)
