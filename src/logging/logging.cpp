/*
 * Builds one pipeline from filter, console and buffer sink, installs it, then directs GLib's
 * messages into it.
 */
#include "logging/logging.h"

#include <unistd.h>

#include "logging/glib_log.h"
#include "platform/log/console.h"
#include "platform/log/log.h"

namespace tallowick::logging {

std::shared_ptr<LogBuffer> init() {
  auto buffer = std::make_shared<LogBuffer>();
  // The sink's capture shares ownership, so the buffer outlives the caller's pointer while the
  // sink exists.
  platform::log::Pipeline pipeline{
      .filter = platform::log::filter_from_env("TALLOWICK_LOG", default_directives),
      .console = true,
      .colour = platform::log::colour_for_console(STDOUT_FILENO),
      .sink =
          [buffer](platform::log::Level level, std::string_view target, std::string_view message) {
            // The texts are copied before the buffer's lock is taken.
            buffer->push(LogEntry{level, std::string(target), std::string(message)});
          },
  };
  platform::log::install(std::move(pipeline));
  // Comes after install, so GLib's messages are not routed before the pipeline is in place.
  route_glib_log();
  return buffer;
}

}  // namespace tallowick::logging
