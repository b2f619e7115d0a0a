// The last log events, kept in memory for the window's log panel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
  // A message keeps at most this many of its bytes (and says how many it lost): messages carry what devices send,
  // and without a bound 500 of them could hold gigabytes and take seconds to draw.
  static constexpr std::size_t max_message_bytes = 16 * 1024;

  // Appends the entry, dropping the oldest one when full.
  void push(LogEntry entry);

  // Calls `view` with the entries, oldest first, and the number of the oldest, while holding the lock: nothing
  // `view` runs may log, or it would wait for this very lock. Entries are numbered from 0 as they are pushed and
  // keep their number while held, so a reader can keep what it worked out about each between visits. If `view`
  // throws, the buffer counts as broken and any later use stops the program with "log buffer poisoned".
  void visit(const std::function<void(const std::deque<LogEntry>&, std::uint64_t first)>& view) const;

  // A copy of the entries, oldest first.
  std::vector<LogEntry> snapshot() const;

  // Lets new entries wake the reader: an entry runs `wake` (on the logging thread, outside the lock) unless one did
  // less than `interval` ago; entries in that quiet time are owed a look, which `look_by` tells the reader about.
  void set_wake(std::function<void()> wake, std::chrono::milliseconds interval);
  // Whether the reader shows new entries now (the window's log panel is open); only then do they wake it.
  void set_watched(bool watched);
  // Asked by the reader after each look at the buffer: the time by which it should look again, because entries
  // came in the quiet time that may not have been drawn; nullopt when the next entry will wake it.
  std::optional<std::chrono::steady_clock::time_point> look_by();

 private:
  std::unique_lock<std::mutex> lock() const;

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::deque<LogEntry> entries_;
  std::uint64_t dropped_ = 0;  // the number of the oldest entry held
  std::function<void()> wake_;
  std::chrono::milliseconds wake_interval_{0};
  bool watched_ = true;
  // Until then entries do not wake the reader.
  std::chrono::steady_clock::time_point quiet_until_{};
  // Entries came in the quiet time since the reader last looked.
  bool look_owed_ = false;
  // The reader was woken and has not looked since.
  bool woken_ = false;
  // The reader was told to look by the end of the quiet time.
  bool holds_look_by_ = false;
};

}  // namespace tallowick::logging
