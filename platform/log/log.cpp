#include "platform/log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/log/console.h"

namespace platform::log {

namespace {

// The installed pipeline never changes and lives to the end of the process, so readers need no lock.
std::atomic<const Pipeline*> installed{nullptr};
// Levels above this are rejected before the pipeline is looked at; Warn until a pipeline is installed.
std::atomic<std::uint8_t> max_threshold{static_cast<std::uint8_t>(Level::Warn)};

// Never destroyed: threads still running at exit may log.
Pipeline& storage() {
  static auto* pipeline = new Pipeline;
  return *pipeline;
}

void write_line(std::FILE* stream, const std::string& line) {
  // One call per line keeps lines from different threads whole.
  std::string with_newline = line + '\n';
  std::fwrite(with_newline.data(), 1, with_newline.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string_view level_word(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void install(Pipeline pipeline) {
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (installed.load(std::memory_order_acquire) != nullptr) {
    throw std::logic_error("a log pipeline is already installed");
  }
  storage() = std::move(pipeline);
  max_threshold.store(storage().filter.max_threshold(), std::memory_order_relaxed);
  installed.store(&storage(), std::memory_order_release);
}

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > max_threshold.load(std::memory_order_relaxed)) return false;
  const Pipeline* pipeline = installed.load(std::memory_order_acquire);
  return pipeline == nullptr || pipeline->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  const Pipeline* pipeline = installed.load(std::memory_order_acquire);
  auto now = std::chrono::system_clock::now();
  if (pipeline == nullptr) {
    write_line(stderr, console_line(now, level, target, message, false));
    return;
  }
  if (pipeline->console) write_line(stdout, console_line(now, level, target, message, pipeline->colour));
  if (pipeline->sink) pipeline->sink(level, target, message);
}

}  // namespace platform::log
