#include "support/backend_harness.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/log/log.h"

namespace testsupport {

namespace {

struct Capture {
  std::mutex mutex;
  std::vector<std::string> lines;
};

Capture& capture() {
  static Capture* installed = [] {
    auto* c = new Capture;  // lives to the end of the process: loggers on detached threads may still write
    platform::log::Pipeline pipeline{
        *platform::log::Filter::parse("warn,tallowick=debug,quorlet=info"), false, false,
        [c](platform::log::Level level, std::string_view target, std::string_view msg) {
          static constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
          std::lock_guard guard(c->mutex);
          c->lines.push_back(fmt::format("{} {}: {}", kNames[static_cast<int>(level)], target, msg));
        }};
    platform::log::install(std::move(pipeline));
    return c;
  }();
  return *installed;
}

// An empty data folder for the harnesses of this process.
const std::filesystem::path& empty_data_home() {
  struct EmptyDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("backend-harness-data-{}", ::getpid());
    EmptyDir() { std::filesystem::create_directories(path); }
    ~EmptyDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const EmptyDir empty;
  return empty.path;
}

}  // namespace

tallowick::backend::settings::Settings test_settings(const std::string& usbmuxd_address,
                                                     const std::optional<std::filesystem::path>& data_home) {
  // Selecting a device may mount the Developer Disk Image: never with image files of the machine running the
  // tests, and never with a signing request leaving loopback.
  return tallowick::backend::settings::Settings{
      quorlet::usbmuxd::UsbmuxdAddr::parse(usbmuxd_address),
      "http://127.0.0.1:9",
      {data_home.value_or(empty_data_home()) / "tallowick" / "DeveloperDiskImage"},
      {"lo"},
  };
}

std::vector<std::string> captured_log_lines() {
  auto& c = capture();
  std::lock_guard guard(c.mutex);
  return c.lines;
}

BackendHarness::BackendHarness(tallowick::backend::settings::Settings settings)
    : repaints_(std::make_shared<std::atomic<int>>(0)) {
  capture();
  channels_.emplace(tallowick::backend::start(std::move(settings), [repaints = repaints_] { repaints->fetch_add(1); }));
}

BackendHarness::~BackendHarness() {
  // Dropping the command sender ends the main loop; the event channel ends once the backend's runtime is gone,
  // and the threads it ran on leave after it: the multiplexer watcher's winds down on its own. Waiting for both
  // keeps one test's backend from running into the next, or past the end of main() into the static destructors,
  // which take down what the threads still use (asio's error categories among them).
  auto events = std::move(channels_->events);
  channels_.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!events.is_finished() && std::chrono::steady_clock::now() < deadline) {
    while (events.try_receive()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (started_.count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void BackendHarness::send(tallowick::backend::BackendCommand command) { channels_->commands.send(std::move(command)); }

void BackendHarness::drain() {
  while (auto event = channels_->events.try_receive()) events_.push_back(std::move(*event));
}

std::optional<BackendHarness::Event> BackendHarness::wait_for(const Predicate& predicate,
                                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    for (; cursor_ < events_.size(); ++cursor_) {
      if (predicate(events_[cursor_])) return events_[cursor_++];
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

const std::vector<BackendHarness::Event>& BackendHarness::collect_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  drain();
  return events_;
}

}  // namespace testsupport
