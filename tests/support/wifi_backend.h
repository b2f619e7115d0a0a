// A backend against a multiplexer with no devices, for tests of the Wi-Fi commands, and what they read of its
// events.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/backend_harness.h"
#include "support/devsim.h"

namespace testsupport {

inline bool lists(const tallowick::backend::FrontendEvent::Devices& devices, const std::string& key) {
  return std::any_of(devices.devices.begin(), devices.devices.end(), [&](const auto& e) { return e.key == key; });
}

struct WifiBackend {
  std::unique_ptr<DevSim> sim = DevSim::start({{"devices", nlohmann::json::array()}});
  BackendHarness backend{sim->usbmuxd_address()};

  WifiBackend() { EXPECT_TRUE(backend.wait_for<tallowick::backend::FrontendEvent::Devices>()); }

  // The next Wi-Fi status after the previous match.
  std::optional<tallowick::backend::WirelessStatus> next_status(
      std::chrono::milliseconds limit = BackendHarness::kEventLimit) {
    auto event = backend.wait_for<tallowick::backend::FrontendEvent::Wireless>({}, limit);
    if (!event) return std::nullopt;
    return event->status;
  }
};

}  // namespace testsupport
