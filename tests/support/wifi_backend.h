// A backend against a multiplexer with no devices, for tests of the Wi-Fi commands, and what they read of its
// events.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  BackendHarness backend;

  WifiBackend() : WifiBackend(std::vector<std::string>{"lo"}) {}
  // Its multicast DNS on `mdns_interfaces`.
  explicit WifiBackend(std::vector<std::string> mdns_interfaces) : backend(settings(std::move(mdns_interfaces))) {
    EXPECT_TRUE(backend.wait_for<tallowick::backend::FrontendEvent::Devices>());
  }

  // The next Wi-Fi status after the previous match.
  std::optional<tallowick::backend::WirelessStatus> next_status(
      std::chrono::milliseconds limit = BackendHarness::kEventLimit) {
    auto event = backend.wait_for<tallowick::backend::FrontendEvent::Wireless>({}, limit);
    if (!event) return std::nullopt;
    return event->status;
  }

 private:
  tallowick::backend::settings::Settings settings(std::vector<std::string> mdns_interfaces) const {
    auto settings = test_settings(sim->usbmuxd_address());
    settings.mdns_interfaces = std::move(mdns_interfaces);
    return settings;
  }
};

}  // namespace testsupport
