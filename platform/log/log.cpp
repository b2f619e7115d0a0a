#include "platform/log/log.h"

#include <cstdio>

namespace platform::log {

// Until the filter and sinks are installed, warnings and errors go to standard error.
bool enabled(Level level, std::string_view) noexcept { return level <= Level::Warn; }

void write(Level, std::string_view target, std::string message) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(target.size()), target.data(), message.c_str());
}

}  // namespace platform::log
