// Per-target level filter built from directives such as "warn,tallowick=debug,quorlet=info".
//
// A directive is either a level, which applies to every target, or "target=level". For an event the directive
// whose target is the longest prefix of the event's target wins, prefixes matching on "::" boundaries only
// ("quorlet" covers "quorlet::usbmuxd" but not "quorletx"). Levels: trace, debug, info, warn, error, off (any
// case). Without a bare level, targets no directive names are off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/level.h"

namespace platform::log {

class Filter {
 public:
  // nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through; cheap early rejection for everything above it.
  std::uint8_t max_threshold() const noexcept { return max_threshold_; }

 private:
  struct Directive {
    std::string target;
    std::uint8_t threshold;  // 0 = off, else the most verbose Level value let through
  };

  std::vector<Directive> directives_;  // longest target first
  std::uint8_t default_threshold_ = 0;
  std::uint8_t max_threshold_ = 0;
};

// The filter in environment variable `variable` when it is set, not blank and parses; else `fallback`, which must
// parse.
Filter filter_from_env(const char* variable, std::string_view fallback);

}  // namespace platform::log
