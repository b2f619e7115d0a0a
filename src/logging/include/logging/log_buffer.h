// The last log events, kept in memory for the window's log panel.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/level.h"

namespace tallowick::logging {

struct LogEntry {
  platform::log::Level level;
  std::string target;
  std::string message;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Written from every thread that logs; read by the UI thread. Holds at most `capacity` entries, oldest first.
class LogBuffer {
 public:
  static constexpr std::size_t capacity = 500;

  // Appends the entry, dropping the oldest one when full.
  void push(LogEntry entry);

  // Calls `view` with the entries, oldest first, while holding the lock: nothing `view` runs may log, or it
  // would wait for this very lock. If `view` throws, the buffer counts as broken and any later use stops the
  // program with "log buffer poisoned".
  void visit(const std::function<void(const std::deque<LogEntry>&)>& view) const;

  // A copy of the entries, oldest first.
  std::vector<LogEntry> snapshot() const;

  // Lets new entries wake the reader: `wake` runs (on the logging thread, outside the lock) for an entry at most
  // once per `interval`; entries that come sooner are owed a look, which `take_owed_look` reports.
  void set_wake(std::function<void()> wake, std::chrono::milliseconds interval);
  // When entries arrived that `wake` was not run for: the time by which the reader should look at the buffer
  // again. Taking it counts as the wake for everything that came before.
  std::optional<std::chrono::steady_clock::time_point> take_owed_look();

 private:
  std::unique_lock<std::mutex> lock() const;

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::deque<LogEntry> entries_;
  std::function<void()> wake_;
  std::chrono::milliseconds wake_interval_{0};
  std::chrono::steady_clock::time_point last_wake_{};
  bool look_owed_ = false;
};

}  // namespace tallowick::logging
