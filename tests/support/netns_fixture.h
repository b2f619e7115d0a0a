// A test that runs in the client namespace of a namespace pair of its own, with the multicast-DNS peers that live
// in the device namespace: devsim's zeroconf advertiser and browser, and avahi's tools. Skips without root.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/settings.h"
#include "support/devsim.h"
#include "support/netns.h"
#include "support/subprocess.h"

namespace testsupport {

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // devsim announces `services` (advertise.py's SERVICE objects) from the device namespace until the result is
  // destroyed, which withdraws them. A failure to start is added to the test's failures.
  std::unique_ptr<Subprocess> advertise(const nlohmann::json& services);
  // devsim's zeroconf browser in the device namespace: a JSON line per service of `type` for `seconds`.
  std::unique_ptr<Subprocess> zeroconf_browse(const std::string& type, int seconds);
  // An avahi-utils command (argv) in the device namespace, against an avahi-daemon of its own there.
  std::unique_ptr<Subprocess> avahi(std::vector<std::string> argv);

  std::unique_ptr<NetnsPair> net_;
};

// devsim started in the device namespace of `net`, so that the Wi-Fi addresses of its devices can live there;
// null when the namespace cannot be entered.
std::unique_ptr<DevSim> start_devsim_in_device(const NetnsPair& net, const nlohmann::json& config);

// The fields of the next resolved line of `avahi-browse -p -r` (split at ";", the TXT field last), within 15 s.
std::optional<std::vector<std::string>> avahi_resolved(Subprocess& browser);

// A NetnsTest for a backend started in it.
class BackendNetnsTest : public NetnsTest {
 protected:
  // test_settings, with the backend's multicast DNS on the client end of the link only.
  tallowick::backend::settings::Settings backend_settings(const std::string& usbmuxd_address) const;
};

}  // namespace testsupport
