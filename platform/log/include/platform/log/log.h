// The shared log facility: structured events with a level and a target (the module path), filtered per target.
//
// Messages are formatted only when their event is enabled, so debug texts that print whole property lists cost
// nothing when debug is off. Fields are written into the message as " name=value" after the message text.
//
// Until a pipeline is installed, warnings and errors go to standard error. The program installs its pipeline
// (filter, console, capture sink) once, first thing at start-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/log/filter.h"
#include "platform/log/level.h"

namespace platform::log {

// Receives every event that passes the filter, on the thread that logged it.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

struct Pipeline {
  Filter filter;
  bool console = true;  // one line per event on standard output
  bool colour = true;
  Sink sink;  // may be empty
};

// Installs the process-wide pipeline. A second installation is a broken invariant (std::logic_error).
void install(Pipeline pipeline);

// Called for every log line: one relaxed atomic load rejects levels no directive lets through.
bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string message);

}  // namespace platform::log

#define TLOG(level, target, ...)                                                                                    \
  do {                                                                                                              \
    if (::platform::log::enabled(level, target)) ::platform::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_ERROR(target, ...) TLOG(::platform::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) TLOG(::platform::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) TLOG(::platform::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) TLOG(::platform::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) TLOG(::platform::log::Level::Trace, target, __VA_ARGS__)
