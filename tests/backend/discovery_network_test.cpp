// The backend's multicast-DNS discovery against devsim's zeroconf advertisements, with the backend in one network
// namespace and the advertiser in another, joined by a veth pair.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/discovery.h"
#include "backend/error_text.h"
#include "backend/events.h"
#include "platform/async/runtime.h"
#include "quorlet/pairing_file.h"
#include "support/backend_harness.h"
#include "support/devsim.h"
#include "support/mdns_flood.h"
#include "support/netns_fixture.h"

namespace {

using namespace tallowick::backend;
using namespace std::chrono_literals;
using testsupport::BackendHarness;
using testsupport::DevSim;
using testsupport::Subprocess;
using Discovered = FrontendEvent::DiscoveredDevices;
using Validation = FrontendEvent::ValidationResult;

class DiscoveryNetwork : public testsupport::BackendNetnsTest {
 protected:
  std::unique_ptr<Subprocess> advertise(const nlohmann::json& service) {
    return NetnsTest::advertise(nlohmann::json::array({service}));
  }
};

TEST_F(DiscoveryNetwork, AManualPairingDeviceIsListedByItsTxtNameUntilItIsWithdrawn) {
  auto sim = DevSim::start();
  BackendHarness backend(backend_settings(sim->usbmuxd_address()));
  auto device = advertise({{"kind", "manual-pairing"},
                           {"name", "Living Room"},
                           {"port", 49152},
                           {"txt", nlohmann::json::array({nlohmann::json::array({"name", "Apple TV"})})}});

  auto listed = backend.wait_for<Discovered>([](const Discovered& d) { return !d.devices.empty(); }, 15s);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->devices.size(), 1u);
  EXPECT_EQ(listed->devices[0].name, "Apple TV");
  EXPECT_EQ(listed->devices[0].addr, asio::ip::tcp::endpoint(asio::ip::make_address(net_->device_ip), 49152));

  device.reset();  // withdrawn with goodbye records
  auto emptied = backend.wait_for<Discovered>([](const Discovered& d) { return d.devices.empty(); }, 15s);
  EXPECT_TRUE(emptied.has_value());
}

TEST_F(DiscoveryNetwork, ADeviceWhoseInstanceNameHoldsDotsIsListedByTheWholeNameUntilItIsWithdrawn) {
  auto sim = DevSim::start();
  BackendHarness backend(backend_settings(sim->usbmuxd_address()));
  auto device = avahi({"avahi-publish", "-s", "Den.v2.local", "_remotepairing-manual-pairing._tcp", "49152"});

  auto listed = backend.wait_for<Discovered>([](const Discovered& d) { return !d.devices.empty(); }, 20s);
  ASSERT_TRUE(listed.has_value()) << device->output();
  ASSERT_EQ(listed->devices.size(), 1u);
  EXPECT_EQ(listed->devices[0].name, "Den.v2.local");
  EXPECT_EQ(listed->devices[0].addr, asio::ip::tcp::endpoint(asio::ip::make_address(net_->device_ip), 49152));

  device.reset();
  auto emptied = backend.wait_for<Discovered>([](const Discovered& d) { return d.devices.empty(); }, 15s);
  EXPECT_TRUE(emptied.has_value());
}

// A host on the link that announces more manual-pairing devices than the list keeps: "Flood <i> 0" for i from 0.
struct FloodingHost {
  static constexpr std::uint32_t kPerPacket = 5;
  static constexpr auto kInstances = static_cast<std::uint32_t>(discovery::kMaxDiscoveredDevices) + 100;
  const testsupport::MdnsFlood host;
  const long warnings_before = all_warnings();

  explicit FloodingHost(const testsupport::NetnsPair& net) : host(net) {}

  static long all_warnings() {
    const auto lines = testsupport::captured_log_lines();
    return std::count(lines.begin(), lines.end(),
                      fmt::format("WARN tallowick::backend::discovery: the network announces more than {} devices "
                                  "that offer pairing with a code: the others are not listed",
                                  discovery::kMaxDiscoveredDevices));
  }

  void announce(std::uint32_t first, std::uint32_t count, std::uint32_t ttl) const {
    for (std::uint32_t at = first; at < first + count; at += kPerPacket) {
      host.send(testsupport::flood_announcement(at, std::min(kPerPacket, first + count - at), ttl, host.address(), 0));
      std::this_thread::sleep_for(1ms);
    }
  }
  void announce_all(std::uint32_t ttl) const { announce(0, kInstances, ttl); }

  static bool full(const Discovered& d) { return d.devices.size() == discovery::kMaxDiscoveredDevices; }
  // The warnings of a full list since this host began.
  long warnings() const { return all_warnings() - warnings_before; }

  // Announces until the backend's list is full and an announcement was left out: the backend's responder starts
  // with it, and a packet that comes while its socket's buffer is full is lost, as on any network.
  std::optional<Discovered> fill(BackendHarness& backend) const {
    std::optional<Discovered> listed;
    // A minute, for a backend on a loaded machine that takes in only a part of each round.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    constexpr std::uint32_t kStarts = 10;
    for (std::uint32_t round = 0; std::chrono::steady_clock::now() < deadline && !(listed && warnings() > 0); ++round) {
      // Each round begins further on: a backend that falls behind a burst loses its tail, so bursts that all began
      // with the same instances would bring the same ones each time.
      const std::uint32_t start = round % kStarts * (kInstances / kStarts) / kPerPacket * kPerPacket;
      announce(start, kInstances - start, 120);
      announce(0, start, 120);
      if (!listed) listed = backend.wait_for<Discovered>(full, 3s);
      if (listed) std::this_thread::sleep_for(1s);
    }
    return listed;
  }
};

// The instance number of a flood device's name.
std::uint32_t flood_instance(const DiscoveredDevice& device) {
  return static_cast<std::uint32_t>(std::stoul(device.name.substr(device.name.find(' ') + 1)));
}

// A backend on a link where a host announces more devices than its list keeps, the list filled.
class DiscoveryFlood : public DiscoveryNetwork {
 protected:
  void SetUp() override {
    DiscoveryNetwork::SetUp();
    if (IsSkipped()) return;
    testsupport::captured_log_lines();  // installs the log capture
    sim_ = DevSim::start();
    backend_.emplace(backend_settings(sim_->usbmuxd_address()));
    host_.emplace(*net_);
    listed_ = host_->fill(*backend_);
  }
  void TearDown() override {
    host_.reset();
    backend_.reset();
    sim_.reset();
    DiscoveryNetwork::TearDown();
  }

  // The last list the backend sent.
  const Discovered* last_list() const {
    const Discovered* last = listed_ ? &*listed_ : nullptr;
    for (const auto& event : backend_->events())
      if (const auto* d = std::get_if<Discovered>(&event.value)) last = d;
    return last;
  }

  std::unique_ptr<DevSim> sim_;
  std::optional<BackendHarness> backend_;
  std::optional<FloodingHost> host_;
  std::optional<Discovered> listed_;  // the first full list
};

// Any host on the link may announce any number of devices: the list stops at its cap, the log says so once, and
// the goodbyes empty it.
TEST_F(DiscoveryFlood, AHostThatAnnouncesMoreDevicesThanTheListKeepsFillsItOnceAndItsGoodbyesEmptyIt) {
  auto& backend = *backend_;
  const auto& host = *host_;
  const auto& listed = listed_;
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->devices.front().name.starts_with("Flood ")) << listed->devices.front().name;
  EXPECT_EQ(listed->devices.front().addr, asio::ip::tcp::endpoint(asio::ip::make_address(net_->device_ip), 49152));
  EXPECT_EQ(host.warnings(), 1);

  // Goodbyes for all, then again for those still listed: the devices left out come in as listed ones go, and a
  // responder slower than the host loses the end of a long burst, each time the same end.
  std::optional<Discovered> emptied;
  for (int round = 0; round < 10 && !emptied; ++round) {
    if (round == 0) {
      host.announce_all(0);
    } else {
      for (const auto& device : last_list()->devices) host.announce(flood_instance(device), 1, 0);
    }
    emptied = backend.wait_for<Discovered>([](const Discovered& d) { return d.devices.empty(); }, 3s);
  }
  if (!emptied) {
    std::string names;
    for (const auto& device : last_list()->devices) names += " " + device.name;
    ADD_FAILURE() << "the last list holds" << names;
  }
  EXPECT_EQ(host.warnings(), 1);
}

// The goodbyes of listed devices make room for devices announced while the list was full, which need not announce
// themselves again: the backend's responder still holds them. Nothing is announced while the goodbyes are sent.
TEST_F(DiscoveryFlood, DevicesLeftOutOfAFullListComeInWhenListedOnesSayGoodbye) {
  auto& backend = *backend_;
  const auto& host = *host_;
  const auto& listed = listed_;
  ASSERT_TRUE(listed.has_value());
  ASSERT_GT(host.warnings(), 0);
  std::set<std::uint32_t> before;
  for (const auto& device : listed->devices) before.insert(flood_instance(device));
  const std::vector<std::uint32_t> leaving(before.begin(), std::next(before.begin(), 10));

  const auto refilled = [&](const Discovered& d) {
    std::set<std::uint32_t> now;
    for (const auto& device : d.devices) now.insert(flood_instance(device));
    const bool left = std::none_of(leaving.begin(), leaving.end(), [&](auto i) { return now.contains(i); });
    const bool came = std::any_of(now.begin(), now.end(), [&](auto i) { return !before.contains(i); });
    return left && came;  // full again only when the responder holds ten of those left out: packets get lost
  };
  std::optional<Discovered> after;
  for (int round = 0; round < 5 && !after; ++round) {
    for (const auto i : leaving) host.announce(i, 1, 0);  // only the goodbyes, sent again if one was lost
    after = backend.wait_for<Discovered>(refilled, 3s);
  }
  if (!after) {
    const auto* last = last_list();
    std::set<std::uint32_t> now;
    for (const auto& device : last->devices) now.insert(flood_instance(device));
    const auto stayed = std::count_if(leaving.begin(), leaving.end(), [&](auto i) { return now.contains(i); });
    const auto came = std::count_if(now.begin(), now.end(), [&](auto i) { return !before.contains(i); });
    ADD_FAILURE() << "the last list holds " << last->devices.size() << " devices, " << came << " of them new, and "
                  << stayed << " of those that said goodbye";
  }
}

TEST_F(DiscoveryNetwork, ValidationWithoutAnAddressFindsTheDeviceByMacOrIdentityTag) {
  const std::string udid = "00008110-0000000000000D01";
  auto sim = DevSim::start({{"devices",
                             {{{"udid", udid},
                               {"name", "iPad"},
                               {"paired", false},
                               {"wifi_mac", "aa:bb:cc:dd:ee:01"},
                               {"lockdown_tcp", "127.0.0.1:0"}}}}});
  const std::string bound = sim->control({{"op", "list_devices"}})["devices"][0]["lockdown_tcp"];
  const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
  BackendHarness backend(backend_settings(sim->usbmuxd_address()));
  const std::string key = "usb:" + udid;
  testsupport::wait_until_listed(backend, key);
  backend.send(BackendCommand::ObtainPairingFile{key, PairingMode::Lockdown});
  auto ready = backend.wait_for<FrontendEvent::PairingFileReady>({}, 30s);
  ASSERT_TRUE(ready && ready->file.has_value());
  auto file = quorlet::PairingFile::from_bytes(ready->file->bytes);
  ASSERT_TRUE(file.has_value());

  auto validate = [&] {
    return backend.ask<Validation>(BackendCommand::ValidatePairingFile{key, std::nullopt}, key, 30s);
  };
  // The device announces its lockdown at the loopback address where devsim serves it in this namespace.
  {
    auto by_mac =
        advertise({{"kind", "lockdown"}, {"mac", "AA:BB:CC:DD:EE:01"}, {"port", port}, {"address", "127.0.0.1"}});
    auto result = validate();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->result.has_value()) << result->result.error();
  }
  {
    auto by_tag = advertise({{"kind", "lockdown"},
                             {"name", "iPad"},
                             {"port", port},
                             {"address", "127.0.0.1"},
                             {"identifier", "device-1"},
                             {"host_id", file->host_id}});
    auto result = validate();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->result.has_value()) << result->result.error();
  }
  {
    auto other =
        advertise({{"kind", "lockdown"}, {"mac", "aa:bb:cc:dd:ee:02"}, {"port", port}, {"address", "127.0.0.1"}});
    const auto start = std::chrono::steady_clock::now();
    auto result = validate();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->result, TextResult<void>(std::unexpected("device not found")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
  }
}

TEST_F(DiscoveryNetwork, ASearchEndsSixSecondsAfterItStartsWhateverItRejectsAndTakesAMatchThatComesLate) {
  platform::async::Runtime runtime(2);
  const discovery::Interfaces link{net_->client_interface};
  const auto wanted = [](const platform::mdns::ResolvedService& s) { return s.full_name.starts_with("Wanted."); };
  auto manual_pairing = [](const char* name, int port) {
    return nlohmann::json{{"kind", "manual-pairing"}, {"name", name}, {"port", port}};
  };
  auto rejected = NetnsTest::advertise(nlohmann::json::array(
      {manual_pairing("Other 1", 1), manual_pairing("Other 2", 2), manual_pairing("Other 3", 3)}));

  const auto start = std::chrono::steady_clock::now();
  auto none = runtime.block_on(discovery::find_service(discovery::kManualPairingService, wanted, link));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(none.has_value());
  EXPECT_GE(waited, 6s);
  EXPECT_LT(waited, 8s);  // the deadline is the search's, not each wait's

  // Announced while the search runs, seconds after it started: still within its time.
  // The advertiser ends with the thread that started it, so that thread waits for the search.
  std::promise<void> searched;
  std::thread announcer([&, done = searched.get_future()] {
    std::this_thread::sleep_for(2500ms);
    const auto late = NetnsTest::advertise(nlohmann::json::array({manual_pairing("Wanted", 7)}));
    done.wait();
  });
  auto found = runtime.block_on(discovery::find_service(discovery::kManualPairingService, wanted, link));
  searched.set_value();
  announcer.join();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, asio::ip::tcp::endpoint(asio::ip::make_address(net_->device_ip), 7));
}

TEST_F(DiscoveryNetwork, AConnectionRequestThatIsDroppedFailsAfterFourSecondsAndARefusedOneAtOnce) {
  net_->run_in_device({"nft", "add table inet silent"});
  net_->run_in_device({"nft", "add chain inet silent input { type filter hook input priority 0 ; }"});
  net_->run_in_device({"nft", "add rule inet silent input tcp dport 62078 drop"});
  platform::async::Runtime runtime(1);
  const auto device = asio::ip::make_address(net_->device_ip);
  using quorlet::DeviceError;

  auto start = std::chrono::steady_clock::now();
  auto dropped = runtime.block_on(discovery::connect_address(asio::ip::tcp::endpoint(device, 49152), 62078));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(error_text::of(dropped.error()),
            error_text::of(DeviceError::socket(std::make_error_code(std::errc::timed_out))));
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 6s);

  start = std::chrono::steady_clock::now();
  auto refused = runtime.block_on(discovery::connect_address(asio::ip::tcp::endpoint(device, 62079), std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text::of(refused.error()),
            error_text::of(DeviceError::socket(std::make_error_code(std::errc::connection_refused))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
