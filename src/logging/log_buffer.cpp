#include "logging/log_buffer.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/printable.h"

namespace tallowick::logging {

std::unique_lock<std::mutex> LogBuffer::lock() const {
  std::unique_lock guard(mutex_);
  if (poisoned_) {
    std::fputs("log buffer poisoned\n", stderr);
    std::abort();
  }
  return guard;
}

void LogBuffer::push(LogEntry entry) {
  if (entry.message.size() > max_message_bytes) {
    // A new string: the long one's memory goes with it.
    const auto kept = platform::text::whole_characters_prefix(entry.message, max_message_bytes);
    entry.message = fmt::format("{}... ({} more bytes not kept)", kept, entry.message.size() - kept.size());
  }
  auto guard = lock();
  if (entries_.size() >= capacity) {
    entries_.pop_front();
    ++dropped_;
  }
  entries_.push_back(std::move(entry));
  if (!wake_ || !watched_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < quiet_until_) {
    look_owed_ = true;
    // A reader already woken looks anyway, one that holds a time to look by comes then.
    if (woken_ || holds_look_by_) return;
  } else {
    quiet_until_ = now + wake_interval_;
    look_owed_ = false;
  }
  woken_ = true;
  // The reader takes this lock to draw; it is not held while the reader is woken.
  const std::function<void()> wake = wake_;
  guard.unlock();
  wake();
}

void LogBuffer::set_wake(std::function<void()> wake, std::chrono::milliseconds interval) {
  auto guard = lock();
  wake_ = std::move(wake);
  wake_interval_ = interval;
}

void LogBuffer::set_watched(bool watched) {
  auto guard = lock();
  watched_ = watched;
}

std::optional<std::chrono::steady_clock::time_point> LogBuffer::look_by() {
  auto guard = lock();
  woken_ = false;
  holds_look_by_ = false;
  if (!watched_ || !look_owed_) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  if (now >= quiet_until_) {
    // The look just taken showed what came in the quiet time; it counts as a wake for what comes next.
    look_owed_ = false;
    quiet_until_ = now + wake_interval_;
  }
  holds_look_by_ = true;
  return quiet_until_;
}

void LogBuffer::visit(const std::function<void(const std::deque<LogEntry>&, std::uint64_t first)>& view) const {
  auto guard = lock();
  try {
    view(entries_, dropped_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::vector<LogEntry> LogBuffer::snapshot() const {
  auto guard = lock();
  return {entries_.begin(), entries_.end()};
}

}  // namespace tallowick::logging
