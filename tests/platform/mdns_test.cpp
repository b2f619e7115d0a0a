// The multicast-DNS daemon against python3-zeroconf across a veth pair between two namespaces of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/mdns/mdns.h"
#include "support/netns.h"
#include "support/subprocess.h"

namespace {

using namespace platform::mdns;
using testsupport::NetnsPair;
using testsupport::Subprocess;

constexpr const char* kManualPairing = "_remotepairing-manual-pairing._tcp.local.";

std::string advertise_script() { return std::string(TALLOWICK_SOURCE_DIR) + "/devsim/advertise.py"; }

class MdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = NetnsPair::unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    net_ = std::make_unique<NetnsPair>();
    net_->enter_client();
  }

  std::unique_ptr<Subprocess> advertise(const nlohmann::json& services) {
    nlohmann::json config{{"address", net_->device_ip}, {"services", services}};
    auto child = std::make_unique<Subprocess>(
        net_->in_device({"/usr/bin/python3", advertise_script(), "advertise", config.dump()}));
    auto line = child->read_line();
    if (!line || line->find("ready") == std::string::npos) {
      child->finish();
      ADD_FAILURE() << "the advertiser did not start: " << child->output();
    }
    return child;
  }

  std::unique_ptr<Daemon> start_daemon(Options options = {}) {
    if (options.interfaces.empty()) options.interfaces = {net_->client_interface};
    auto daemon = Daemon::start(options);
    if (!daemon) throw std::runtime_error(daemon.error());
    return std::move(*daemon);
  }

  // The next event that is not of the kinds to skip, within `limit`.
  template <class Wanted>
  std::optional<Wanted> next(platform::async::UnboundedReceiver<BrowseEvent>& events, std::chrono::seconds limit) {
    platform::async::Runtime runtime(1);
    return runtime.block_on([&]() -> asio::awaitable<std::optional<Wanted>> {
      auto wait = [&]() -> asio::awaitable<std::optional<Wanted>> {
        while (auto event = co_await events.receive())
          if (auto* wanted = std::get_if<Wanted>(&*event)) co_return *wanted;
        co_return std::nullopt;
      };
      auto outcome = co_await platform::async::with_timeout(limit, wait());
      co_return outcome ? *outcome : std::nullopt;
    }());
  }

  std::unique_ptr<NetnsPair> net_;
};

std::optional<std::string> txt_text(const ResolvedService& service, const std::string& key) {
  for (const auto& property : service.txt)
    if (property.key == key) return property.value ? std::string(property.value->begin(), property.value->end()) : "";
  return std::nullopt;
}

TEST_F(MdnsTest, BrowsingReportsADeviceWithItsTxtAddressAndPortAndItsWithdrawal) {
  auto daemon = start_daemon();
  auto events = daemon->browse(kManualPairing);
  ASSERT_TRUE(events.has_value()) << events.error();
  auto device = advertise(nlohmann::json::array(
      {{{"kind", "manual-pairing"}, {"name", "Living Room"}, {"port", 49152}, {"txt", nlohmann::json::array({nlohmann::json::array({"name", "Den"}), nlohmann::json::array({"ver", nullptr})})}}}));

  auto resolved = next<ResolvedService>(*events, std::chrono::seconds(10));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->full_name, std::string("Living Room.") + kManualPairing);
  EXPECT_EQ(resolved->port, 49152);
  EXPECT_EQ(txt_text(*resolved, "name"), "Den");
  ASSERT_EQ(resolved->txt.size(), 2u);
  EXPECT_EQ(resolved->txt[1].key, "ver");
  EXPECT_FALSE(resolved->txt[1].value.has_value());
  ASSERT_FALSE(resolved->addresses.empty());
  EXPECT_EQ(resolved->addresses[0].address, asio::ip::make_address(net_->device_ip));

  device.reset();  // SIGTERM: zeroconf sends its goodbye
  auto removed = next<ServiceRemoved>(*events, std::chrono::seconds(10));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->full_name, std::string("Living Room.") + kManualPairing);
  EXPECT_EQ(removed->service_type, kManualPairing);
}

TEST_F(MdnsTest, ARegisteredServiceIsSeenWithItsTxtValuesAndGoesWhenWithdrawn) {
  auto daemon = start_daemon({.interfaces = {}, .host_name = "quorlet-1234abcd.local."});
  daemon->set_max_service_name_length(30);
  Service service{"Test Host", "_remotepairing-pairable-host._tcp.local.", 50123,
                  {{"name", "Test Host"}, {"identifier", "abc"}, {"flags", "1"}}};
  auto full_name = daemon->register_service(service);
  ASSERT_TRUE(full_name.has_value()) << full_name.error();
  EXPECT_EQ(*full_name, "Test Host._remotepairing-pairable-host._tcp.local.");

  Subprocess browser(net_->in_device({"/usr/bin/python3", advertise_script(), "browse", service.service_type,
                                      net_->device_ip, "12"}));
  auto line = browser.read_line(std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value()) << browser.output();
  auto seen = nlohmann::json::parse(*line);
  EXPECT_EQ(seen["resolved"], *full_name);
  EXPECT_EQ(seen["port"], 50123);
  EXPECT_EQ(seen["txt"], (nlohmann::json{{"name", "Test Host"}, {"identifier", "abc"}, {"flags", "1"}}));
  EXPECT_NE(std::find(seen["addresses"].begin(), seen["addresses"].end(), net_->client_ip), seen["addresses"].end());

  ASSERT_TRUE(daemon->unregister_service(*full_name).has_value());
  for (;;) {  // updates may come first
    line = browser.read_line(std::chrono::seconds(10));
    ASSERT_TRUE(line.has_value()) << browser.output();
    if (nlohmann::json::parse(*line).contains("removed")) break;
  }
  EXPECT_EQ(nlohmann::json::parse(*line)["removed"], *full_name);
}

TEST_F(MdnsTest, LongServiceNamesAreRegisteredOnlyOnceTheLimitIsRaised) {
  auto daemon = start_daemon({.interfaces = {}, .host_name = "quorlet-limit.local."});
  Service service{"Host", "_remotepairing-pairable-host._tcp.local.", 1, {}};
  EXPECT_FALSE(daemon->register_service(service).has_value());
  daemon->set_max_service_name_length(30);
  auto registered = daemon->register_service(service);
  ASSERT_TRUE(registered.has_value()) << registered.error();
  EXPECT_FALSE(daemon->unregister_service("Other._x._tcp.local.").has_value());
  EXPECT_TRUE(daemon->unregister_service(*registered).has_value());
}

TEST_F(MdnsTest, AnInterfaceOutsideTheAllowListIsNotUsed) {
  auto daemon = start_daemon({.interfaces = {"lo"}, .host_name = std::nullopt});
  auto events = daemon->browse(kManualPairing);
  ASSERT_TRUE(events.has_value());
  auto device = advertise(nlohmann::json::array({{{"kind", "manual-pairing"}, {"name", "Den"}, {"port", 1}}}));
  EXPECT_FALSE(next<ResolvedService>(*events, std::chrono::seconds(3)).has_value());
}

TEST_F(MdnsTest, ABrowseChannelEndsWhenTheDaemonStops) {
  auto daemon = start_daemon();
  auto events = daemon->browse(kManualPairing);
  ASSERT_TRUE(events.has_value());
  EXPECT_FALSE(daemon->browse("not-a-type").has_value());
  daemon.reset();
  EXPECT_FALSE(next<ResolvedService>(*events, std::chrono::seconds(3)).has_value());
  EXPECT_TRUE(events->is_finished());
}

}  // namespace
