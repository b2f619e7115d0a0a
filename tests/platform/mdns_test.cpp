// The multicast-DNS daemon against python3-zeroconf across a veth pair between two namespaces of the test's own.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/log/level.h"
#include "platform/mdns/mdns.h"
#include "support/log_capture.h"
#include "support/netns_fixture.h"

namespace {

using namespace platform::mdns;
using testsupport::Subprocess;

// Runs the daemon inside a network namespace and checks what it tells its callers and what other
// mDNS programs see of it. In the browsing tests a peer advertises a service and the daemon's
// events arrive on a channel, from which the fixture picks the awaited kind under a time limit. In
// the registration tests the daemon announces a service and a zeroconf or avahi browser prints
// what it received. A daemon has to stay alive while its channel or registration is in use, since
// destroying it ends the browse channels.
constexpr const char* kManualPairing = "_remotepairing-manual-pairing._tcp.local.";

// Adds a daemon bound to the test's own interface, and a blocking wait for one kind of event, to
// the namespace fixture.
class MdnsTest : public testsupport::NetnsTest {
 protected:
  std::unique_ptr<Daemon> start_daemon(Options options = {}) {
    // An empty list is replaced by the client end of the veth pair; a test that names an interface
    // itself, such as "lo", keeps its choice.
    if (options.interfaces.empty()) options.interfaces = {net_->client_interface};
    auto daemon = Daemon::start(options);
    // Throwing makes a failed start fail the test with the daemon's own message, where a null
    // pointer would crash later.
    if (!daemon) throw std::runtime_error(daemon.error());
    return std::move(*daemon);
  }

  // The next event that is not of the kinds to skip, within `limit`.
  template <class Wanted>
  std::optional<Wanted> next(platform::async::UnboundedReceiver<BrowseEvent>& events, std::chrono::seconds limit) {
    // The runtime lives for this one call, but the receiver belongs to the caller, so unread
    // events wait for the next call. Events of other kinds passed over here are consumed and
    // cannot be awaited afterwards.
    platform::async::Runtime runtime(1);
    return runtime.block_on([&]() -> asio::awaitable<std::optional<Wanted>> {
      auto wait = [&]() -> asio::awaitable<std::optional<Wanted>> {
        while (auto event = co_await events.receive())
          if (auto* wanted = std::get_if<Wanted>(&*event)) co_return *wanted;
        // receive() gave nothing, so the channel has ended.
        co_return std::nullopt;
      };
      auto outcome = co_await platform::async::with_timeout(limit, wait());
      // A timeout and an ended channel both come back as nullopt; a caller that must tell them
      // apart has to ask the channel.
      co_return outcome ? *outcome : std::nullopt;
    }());
  }
};

// The value of the first property with this key. A key without a value gives an empty string and a
// missing key gives nullopt, so a test for the difference must look at the property itself.
std::optional<std::string> txt_text(const ResolvedService& service, const std::string& key) {
  for (const auto& property : service.txt)
    if (property.key == key) return property.value ? std::string(property.value->begin(), property.value->end()) : "";
  return std::nullopt;
}

TEST_F(MdnsTest, BrowsingReportsADeviceWithItsTxtAddressAndPortAndItsWithdrawal) {
  auto daemon = start_daemon();
  // Browsing starts before the device advertises, so its arrival is seen as an event.
  auto events = daemon->browse(kManualPairing);
  ASSERT_TRUE(events.has_value()) << events.error();
  auto device =
      advertise(nlohmann::json::array({{{"kind", "manual-pairing"},
                                        {"name", "Living Room"},
                                        {"port", 49152},
                                        {"txt", nlohmann::json::array({nlohmann::json::array({"name", "Den"}),
                                                                       nlohmann::json::array({"ver", nullptr})})}}}));

  auto resolved = next<ResolvedService>(*events, std::chrono::seconds(10));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->full_name, std::string("Living Room.") + kManualPairing);
  EXPECT_EQ(resolved->port, 49152);
  EXPECT_EQ(txt_text(*resolved, "name"), "Den");
  ASSERT_EQ(resolved->txt.size(), 2u);
  EXPECT_EQ(resolved->txt[1].key, "ver");
  // "ver" was advertised with null, a key without "=", and must not turn into an empty value.
  EXPECT_FALSE(resolved->txt[1].value.has_value());
  ASSERT_FALSE(resolved->addresses.empty());
  EXPECT_EQ(resolved->addresses[0].address, asio::ip::make_address(net_->device_ip));

  device.reset();  // SIGTERM: zeroconf sends its goodbye
  // The same channel reports the withdrawal, so the resolve event had to be read first.
  auto removed = next<ServiceRemoved>(*events, std::chrono::seconds(10));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->full_name, std::string("Living Room.") + kManualPairing);
  EXPECT_EQ(removed->service_type, kManualPairing);
}

constexpr const char* kPairableHost = "_remotepairing-pairable-host._tcp.local.";

// What this computer announces when it offers pairing, in the order the devices expect.
const Service kHost{"Test Host",
                    kPairableHost,
                    50123,
                    {{"name", "Test Host"},
                     {"identifier", "C0FFEE00-1111-2222-3333-444455556666"},
                     {"authTag", "q83vEjRWeJA="},
                     {"model", "Linux"},
                     {"flags", "1"},
                     {"ver", "26"},
                     {"minVer", "17"}}};

TEST_F(MdnsTest, ARegisteredServiceIsSeenWithItsTxtValuesInOrderAndGoesWhenWithdrawn) {
  auto daemon = start_daemon({.interfaces = {}, .host_name = "quorlet-1234abcd.local."});
  // The service name in this type has 27 characters after the underscore, more than the 15 that
  // DNS-SD allows, so the limit must be raised before registering. Browsing for a long type needs
  // no such call.
  daemon->set_max_service_name_length(30);
  auto full_name = daemon->register_service(kHost);
  ASSERT_TRUE(full_name.has_value()) << full_name.error();
  EXPECT_EQ(*full_name, "Test Host._remotepairing-pairable-host._tcp.local.");

  auto browser = zeroconf_browse(kHost.service_type, 12);
  auto line = browser->read_line(std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value()) << browser->output();
  auto seen = nlohmann::json::parse(*line);
  EXPECT_EQ(seen["resolved"], *full_name);
  EXPECT_EQ(seen["port"], 50123);
  // The TXT strings as they were on the wire.
  nlohmann::json expected_txt = nlohmann::json::array();
  // Each pair becomes an array of two strings inside an array, so the comparison below also checks
  // the order of the TXT values.
  for (const auto& [key, value] : kHost.txt) expected_txt.push_back({key, value});
  EXPECT_EQ(seen["txt"], expected_txt);
  EXPECT_NE(std::find(seen["addresses"].begin(), seen["addresses"].end(), net_->client_ip), seen["addresses"].end());

  // The full name returned by the registration is the handle for withdrawing it.
  ASSERT_TRUE(daemon->unregister_service(*full_name).has_value());
  // The loop ends at the first line with "removed", which stays in line for the check below. If no
  // further line comes within ten seconds, the assertion ends the test.
  for (;;) {  // updates may come first
    line = browser->read_line(std::chrono::seconds(10));
    ASSERT_TRUE(line.has_value()) << browser->output();
    if (nlohmann::json::parse(*line).contains("removed")) break;
  }
  EXPECT_EQ(nlohmann::json::parse(*line)["removed"], *full_name);
}

TEST_F(MdnsTest, AvahiSeesARegisteredServiceWithItsTxtValues) {
  auto daemon = start_daemon({.interfaces = {}, .host_name = "quorlet-5678abcd.local."});
  daemon->set_max_service_name_length(30);
  auto full_name = daemon->register_service(kHost);
  ASSERT_TRUE(full_name.has_value()) << full_name.error();

  // Into a pipe avahi-browse would hold its output back in a block buffer; stdbuf -oL makes it
  // write line by line. The -p option asks for fields split by semicolons, and -r resolves what is
  // found.
  auto browser = avahi({"stdbuf", "-oL", "avahi-browse", "-p", "-r", "_remotepairing-pairable-host._tcp"});
  auto fields = testsupport::avahi_resolved(*browser);
  ASSERT_TRUE(fields.has_value()) << browser->output();
  // The fields used are 3 for the instance name, 4 the type, 6 the host, 7 the address, 8 the port
  // and 9 the TXT strings. In the name, \032 is a space as a decimal code.
  ASSERT_EQ(fields->size(), 10u) << browser->output();
  EXPECT_EQ((*fields)[3], "Test\\032Host");  // avahi-browse's escaped form of the instance name
  EXPECT_EQ((*fields)[4], "_remotepairing-pairable-host._tcp");
  // The host name was given with a closing dot, which avahi-browse leaves out.
  EXPECT_EQ((*fields)[6], "quorlet-5678abcd.local");
  EXPECT_EQ((*fields)[7], net_->client_ip);
  EXPECT_EQ((*fields)[8], "50123");
  // avahi-browse prints the TXT strings quoted, in an order of its own.
  for (const auto& [key, value] : kHost.txt)
    EXPECT_NE((*fields)[9].find(fmt::format("\"{}={}\"", key, value)), std::string::npos)
        << key << " in " << (*fields)[9];
}

// An instance name may hold dots: it travels as one escaped label and comes back whole.
TEST_F(MdnsTest, AnInstanceNameWithDotsIsBrowsedResolvedAndWithdrawnWhole) {
  auto daemon = start_daemon();
  auto events = daemon->browse(kManualPairing);
  ASSERT_TRUE(events.has_value()) << events.error();
  auto device =
      avahi({"avahi-publish", "-s", "Den.v2.local", "_remotepairing-manual-pairing._tcp", "49152", "name=Den"});

  auto resolved = next<ResolvedService>(*events, std::chrono::seconds(15));
  ASSERT_TRUE(resolved.has_value()) << device->output();
  // The instance name itself contains ".local", so cutting the full name at its first dot or first
  // ".local" would lose part of it.
  EXPECT_EQ(resolved->full_name, std::string("Den.v2.local.") + kManualPairing);
  EXPECT_EQ(resolved->port, 49152);
  EXPECT_EQ(txt_text(*resolved, "name"), "Den");
  ASSERT_FALSE(resolved->addresses.empty());
  EXPECT_EQ(resolved->addresses[0].address, asio::ip::make_address(net_->device_ip));

  device.reset();  // avahi withdraws the service with goodbye records
  auto removed = next<ServiceRemoved>(*events, std::chrono::seconds(10));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->full_name, std::string("Den.v2.local.") + kManualPairing);
}

TEST_F(MdnsTest, ARegisteredInstanceNameWithDotsIsOneLabelForAvahi) {
  auto daemon = start_daemon({.interfaces = {}, .host_name = "quorlet-dots.local."});
  // "_dots" is short enough for the default limit, so nothing is raised here.
  auto full_name = daemon->register_service({"Den.v2", "_dots._tcp.local.", 7000, {{"name", "Den"}}});
  ASSERT_TRUE(full_name.has_value()) << full_name.error();
  EXPECT_EQ(*full_name, "Den.v2._dots._tcp.local.");

  auto browser = avahi({"stdbuf", "-oL", "avahi-browse", "-p", "-r", "_dots._tcp"});
  auto fields = testsupport::avahi_resolved(*browser);
  ASSERT_TRUE(fields.has_value()) << browser->output();
  ASSERT_EQ(fields->size(), 10u) << browser->output();
  // The full name above shows the dot bare. Avahi escapes a dot that lies within a label, so the
  // backslash proves that "Den.v2" was sent as one label and not two.
  EXPECT_EQ((*fields)[3], "Den\\.v2");
  EXPECT_EQ((*fields)[4], "_dots._tcp");
  EXPECT_EQ((*fields)[8], "7000");
  ASSERT_TRUE(daemon->unregister_service(*full_name).has_value());
}

TEST_F(MdnsTest, LongServiceNamesAreRegisteredOnlyOnceTheLimitIsRaised) {
  auto daemon = start_daemon({.interfaces = {}, .host_name = "quorlet-limit.local."});
  Service service{"Host", "_remotepairing-pairable-host._tcp.local.", 1, {}};
  EXPECT_FALSE(daemon->register_service(service).has_value());
  daemon->set_max_service_name_length(30);
  // The refused attempt leaves nothing behind that would block the same service from being
  // registered now.
  auto registered = daemon->register_service(service);
  ASSERT_TRUE(registered.has_value()) << registered.error();
  // Withdrawing a name that was not registered is an error and leaves the real registration in
  // place for the next line.
  EXPECT_FALSE(daemon->unregister_service("Other._x._tcp.local.").has_value());
  EXPECT_TRUE(daemon->unregister_service(*registered).has_value());
}

TEST_F(MdnsTest, AnInterfaceOutsideTheAllowListIsNotUsed) {
  // The device advertises across the veth pair, which this daemon may not use. Browsing itself
  // still succeeds.
  auto daemon = start_daemon({.interfaces = {"lo"}, .host_name = std::nullopt});
  auto events = daemon->browse(kManualPairing);
  ASSERT_TRUE(events.has_value());
  auto device = advertise(nlohmann::json::array({{{"kind", "manual-pairing"}, {"name", "Den"}, {"port", 1}}}));
  // Silence is the expected result, so this test waits out the full three seconds.
  EXPECT_FALSE(next<ResolvedService>(*events, std::chrono::seconds(3)).has_value());
}

TEST_F(MdnsTest, ABrowseChannelEndsWhenTheDaemonStops) {
  auto daemon = start_daemon();
  auto events = daemon->browse(kManualPairing);
  ASSERT_TRUE(events.has_value());
  // A malformed type is refused at once and does not disturb the browse already running.
  EXPECT_FALSE(daemon->browse("not-a-type").has_value());
  daemon.reset();
  EXPECT_FALSE(next<ResolvedService>(*events, std::chrono::seconds(3)).has_value());
  // The nullopt above could also mean a timeout; this shows that the channel really ended.
  EXPECT_TRUE(events->is_finished());
}

TEST_F(MdnsTest, AnotherResponderOnThisHostIsToldOnceAsInformation) {
  // What the responders log, from the test program's own pipeline.
  auto& log = testsupport::LogCapture::instance("info");
  std::vector<std::unique_ptr<Daemon>> daemons;
  // The vector keeps the daemons running; one destroyed at the end of its turn would not be there
  // for the next to find.
  for (int i = 0; i < 3; ++i) daemons.push_back(start_daemon());  // each after the first finds the one before
  const auto told = log.matching("mDNS stack running on this host");
  // The second and third daemon could each report both address families, four messages in all, yet
  // one is expected for the whole process.
  ASSERT_EQ(told.size(), 1u) << "for IPv4 and IPv6 alike, however many responders start";
  EXPECT_EQ(told[0].level, platform::log::Level::Info);
  EXPECT_TRUE(told[0].message.starts_with("Detected another IPv")) << told[0].message;
  EXPECT_FALSE(told[0].message.ends_with("*")) << told[0].message;
}

}  // namespace
