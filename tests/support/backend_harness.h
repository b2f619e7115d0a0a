// Drives the backend the way the window does, without a window: starts it against a multiplexer address, holds
// the event receiver, counts repaint requests and waits (with a time limit) for the events a test expects.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/events.h"
#include "backend/settings.h"
#include "support/thread_count.h"

namespace testsupport {

// The settings of a backend under test: the multiplexer at `usbmuxd_address`; disk image files looked for only in
// `data_home`'s folder (data_home/tallowick/DeveloperDiskImage; an empty folder of the harness's own unless
// given); signing requests to a closed port on loopback, so a mount never asks a real service; multicast DNS on
// "lo" only.
tallowick::backend::settings::Settings test_settings(
    const std::string& usbmuxd_address, const std::optional<std::filesystem::path>& data_home = std::nullopt);

class BackendHarness {
 public:
  using Event = tallowick::backend::FrontendEvent;
  using Predicate = std::function<bool(const Event&)>;

  // Starts the backend with `settings`.
  explicit BackendHarness(tallowick::backend::settings::Settings settings);
  // Starts the backend with test_settings.
  explicit BackendHarness(const std::string& usbmuxd_address,
                          const std::optional<std::filesystem::path>& data_home = std::nullopt)
      : BackendHarness(test_settings(usbmuxd_address, data_home)) {}
  // Drops the command sender, which ends the backend's main loop.
  ~BackendHarness();

  void send(tallowick::backend::BackendCommand command);

  // Generous: waiting only ends early on success, and a loaded machine runs devsim (SRP in Python among it) and the
  // sanitised backend slowly.
  static constexpr std::chrono::seconds kEventLimit{30};

  // The next event after the previous match that satisfies `predicate`, or nullopt after `limit`.
  std::optional<Event> wait_for(const Predicate& predicate, std::chrono::milliseconds limit = kEventLimit);

  // The next event of kind T after the previous match (and satisfying `predicate`, when given).
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> predicate = {},
                            std::chrono::milliseconds limit = kEventLimit) {
    auto event = wait_for(
        [&](const Event& e) {
          const T* typed = std::get_if<T>(&e.value);
          return typed && (!predicate || predicate(*typed));
        },
        limit);
    if (!event) return std::nullopt;
    return std::get<T>(event->value);
  }

  // Sends `command`, then waits for the event of kind T that answers it for the device `key`.
  template <class T>
  std::optional<T> ask(tallowick::backend::BackendCommand command, const std::string& key,
                       std::chrono::milliseconds limit = kEventLimit) {
    send(std::move(command));
    return wait_for<T>([&](const T& answer) { return answer.key == key; }, limit);
  }

  // Keeps receiving for `duration`, then returns every event received so far.
  const std::vector<Event>& collect_for(std::chrono::milliseconds duration);
  const std::vector<Event>& events() const { return events_; }
  int repaints() const { return repaints_->load(); }

 private:
  void drain();

  // Before the backend starts: its threads are among those started since.
  StartedThreads started_;
  std::shared_ptr<std::atomic<int>> repaints_;
  std::optional<tallowick::backend::BackendChannels> channels_;
  std::vector<Event> events_;
  std::size_t cursor_ = 0;
};

// Waits until the device list holds `key`; a test failure when it does not within the default limit.
inline void wait_until_listed(BackendHarness& backend, const std::string& key) {
  ASSERT_TRUE(backend.wait_for<tallowick::backend::FrontendEvent::Devices>([&](const auto& d) {
    return std::any_of(d.devices.begin(), d.devices.end(), [&](const auto& e) { return e.key == key; });
  }));
}

// Log lines written so far in this process (the capture is installed on first use, at debug level for the
// program's and the library's targets), each as "LEVEL target: message".
std::vector<std::string> captured_log_lines();

}  // namespace testsupport
