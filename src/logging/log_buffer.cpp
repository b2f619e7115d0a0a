#include "logging/log_buffer.h"

#include <cstdio>
#include <cstdlib>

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
  auto guard = lock();
  if (entries_.size() >= capacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

void LogBuffer::visit(const std::function<void(const std::deque<LogEntry>&)>& view) const {
  auto guard = lock();
  try {
    view(entries_);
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
