#include "platform/log/console.h"

#include <cstdlib>
#include <ctime>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/log/bounded_text.h"
#include "platform/text/printable.h"
#include "platform/text/utf8.h"

namespace platform::log {

namespace {

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return {};
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// A message as the console may receive it: messages carry what devices and the network send, and a terminal
// would act on the control characters in them (colours, cursor moves, a title, a line overwritten with a carriage
// return), and bidirectional formatting characters would reorder the line. They are written as escapes instead,
// except line breaks and tabs; invalid UTF-8 becomes U+FFFD.
std::string inert(std::string_view message) {
  return platform::text::with_controls_replaced(platform::text::utf8_lossy(message), [](char32_t c) {
    if (c == '\n' || c == '\t') return std::string(1, static_cast<char>(c));
    return c < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(c))
                    : fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
  });
}

// What a line shows of its message: at most kMaxMessageBytes of it, made inert, then how much was left out. The
// escapes make the part shown at most four times as long.
std::string shown(std::string_view message) {
  const std::string_view kept = platform::text::whole_characters_prefix(message, kMaxMessageBytes);
  std::string out = inert(kept);
  if (kept.size() < message.size()) out += fmt::format("... ({} more bytes not shown)", message.size() - kept.size());
  return out;
}

}  // namespace

std::string console_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                         std::string_view message, bool colour) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<microseconds>(when.time_since_epoch());
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  auto micros = (since_epoch - seconds).count();
  std::time_t t = seconds.count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  if (!colour) return fmt::format("{} {:>5} {}: {}", stamp, level_word(level), target, shown(message));
  return fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}", kDim, stamp, kReset, level_colour(level), level_word(level), kReset,
                     kDim, target, kReset, shown(message));
}

bool colour_from_env() {
  const char* value = std::getenv("NO_COLOR");
  if (value == nullptr || *value == '\0') return true;
  return !platform::text::is_valid_utf8(value);
}

bool colour_for_console(int fd) { return ::isatty(fd) == 1 && colour_from_env(); }

}  // namespace platform::log
