// Captures the log events a test process emits, so tests can check texts, levels and order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
};

}  // namespace testsupport
