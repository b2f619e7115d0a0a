// The last log events, kept in memory for the window's log panel.
#pragma once

#include <cstddef>
#include <deque>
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

 private:
  std::unique_lock<std::mutex> lock() const;

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::deque<LogEntry> entries_;
};

}  // namespace tallowick::logging
