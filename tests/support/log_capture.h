// Captures the log events a test process emits, so tests can check texts, levels and order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace testsupport {

struct LogEvent {
  platform::log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  // Installs the capturing pipeline on first use (a process has one pipeline); `directives` of the first call win.
  static LogCapture& instance(std::string_view directives = "trace") {
    static LogCapture* capture = [&] {
      auto* c = new LogCapture;
      platform::log::Pipeline pipeline{
          *platform::log::Filter::parse(directives), false, false,
          [c](platform::log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard guard(c->mutex_);
            c->events_.push_back({level, std::string(target), std::string(message)});
          }};
      platform::log::install(std::move(pipeline));
      return c;
    }();
    return *capture;
  }

  std::vector<LogEvent> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    events_.clear();
  }
  // Events whose message contains `text`.
  std::vector<LogEvent> matching(std::string_view text) const {
    std::vector<LogEvent> found;
    for (auto& e : events())
      if (e.message.find(text) != std::string::npos) found.push_back(e);
    return found;
  }
  // Success when exactly one event's message contains `text` and that event came from `target` at `level`;
  // otherwise a failure that lists the events whose message contains it.
  testing::AssertionResult one_event(std::string_view text, platform::log::Level level, std::string_view target) const {
    const auto found = matching(text);
    if (found.size() == 1 && found[0].level == level && found[0].target == target) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    failure << "wanted one " << platform::log::level_word(level) << " event of " << target << " containing \"" << text
            << "\"; " << found.size() << " contain it";
    for (const auto& e : found)
      failure << "\n  " << platform::log::level_word(e.level) << " " << e.target << ": " << e.message;
    return failure;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
};

}  // namespace testsupport
