/*
 * Decides which log events pass, from directives such as "info,net::tcp=debug". Parsing yields a
 * default threshold and a list of targets sorted longest first. A lookup takes the first directive
 * that covers the event's target, which is therefore the most specific one, and falls back to the
 * default.
 */
#include "platform/log/filter.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace platform::log {

namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The word's index is the threshold, so "off" gives 0 and "debug" gives 4. It is later compared
// with the numeric Level, so this order must match that enum.
std::optional<std::uint8_t> parse_threshold(std::string_view word) {
  static constexpr std::string_view kWords[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t i = 0; i < std::size(kWords); ++i) {
    if (equals_ignoring_case(word, kWords[i])) return i;
  }
  return std::nullopt;
}

// Module paths: identifier characters separated by "::".
bool valid_target(std::string_view target) {
  if (target.empty() || target.front() == ':' || target.back() == ':') return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == ':') {
      // A separator is exactly two colons: "a:b" fails on the missing second one, "a:::b" on the
      // third.
      if (i + 1 >= target.size() || target[i + 1] != ':' || (i + 2 < target.size() && target[i + 2] == ':')) {
        return false;
      }
      // Together with the loop's own increment this steps over both colons.
      ++i;
      continue;
    }
    bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ident) return false;
  }
  return true;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  // The match must end at a module boundary: "net" covers "net" and "net::tcp" but not "network".
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    std::size_t comma = directives.find(',');
    // Without a further comma, substr takes all that is left. Blank items, as in "info,,a=warn",
    // are skipped.
    std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      std::size_t equals = item.find('=');
      if (equals == std::string_view::npos) {
        auto threshold = parse_threshold(item);
        // One bad item rejects the whole text, so no partly applied filter is returned.
        if (!threshold) return std::nullopt;
        filter.default_threshold_ = *threshold;
      } else {
        std::string_view target = trim(item.substr(0, equals));
        auto threshold = parse_threshold(trim(item.substr(equals + 1)));
        if (!threshold || !valid_target(target)) return std::nullopt;
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
          same->threshold = *threshold;  // the later directive for a target wins
        } else {
          filter.directives_.push_back({std::string(target), *threshold});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Puts "a::b" ahead of "a", since the lookup stops at the first match. Targets of equal length
  // are distinct here and cannot cover the same event, so their order has no effect.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.max_threshold_ = filter.default_threshold_;
  // The loosest threshold anywhere: "warn,a=debug" gives 4, which lets a trace event be refused
  // without walking the directives.
  for (const auto& d : filter.directives_) filter.max_threshold_ = std::max(filter.max_threshold_, d.threshold);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  auto value = static_cast<std::uint8_t>(level);
  if (value > max_threshold_) return false;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return value <= d.threshold;
  }
  return value <= default_threshold_;
}

Filter filter_from_env(const char* variable, std::string_view fallback) {
  // An unset, blank or unparsable variable leads to the fallback; a fallback that does not parse
  // throws.
  if (const char* value = std::getenv(variable); value != nullptr && !trim(value).empty()) {
    if (auto filter = Filter::parse(value)) return *std::move(filter);
  }
  auto filter = Filter::parse(fallback);
  if (!filter) throw std::logic_error("fallback log directives do not parse");
  return *std::move(filter);
}

}  // namespace platform::log
