// A route to one simulated device through the simulator's multiplexer, found by its UDID.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quorlet/provider.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "support/devsim.h"

namespace testsupport {

// The route to `udid` as the client `label`; the tag is the device's multiplexer id.
inline quorlet::UsbmuxdProvider usbmuxd_route(DevSim& sim, const std::string& udid, std::string label) {
  const nlohmann::json reply = sim.control({{"op", "list_devices"}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  std::uint32_t id = 0;
  for (const auto& d : reply["devices"])
    if (d["udid"] == udid) id = d["device_id"].get<std::uint32_t>();
  auto addr = quorlet::usbmuxd::UsbmuxdAddr::parse(sim.usbmuxd_address());
  return quorlet::UsbmuxdProvider(*addr, id, udid, id, std::move(label));
}

}  // namespace testsupport
