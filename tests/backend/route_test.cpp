// Routes to a device: the multiplexer route's fields, the route cache of a device slot, and lockdown over a route
// with and without a session against the simulated multiplexer.
#include <gtest/gtest.h>

#include "backend/error_text.h"
#include "backend/host_label.h"
#include "backend/route.h"
#include "backend/state.h"
#include "platform/async/runtime.h"
#include "support/devsim.h"
#include "support/run_until_done.h"

namespace {

using namespace tallowick::backend;
using quorlet::usbmuxd::ConnectionType;
using quorlet::usbmuxd::UsbmuxdDevice;
using testsupport::DevSim;

// Serves every connection type despite its name; USB is just the default. The parameters are in
// another order than the aggregate's fields, which are type, UDID and id.
UsbmuxdDevice usb_device(std::string udid, std::uint32_t id, ConnectionType type = {ConnectionType::Usb{}}) {
  return UsbmuxdDevice{std::move(type), std::move(udid), id};
}

// Throws std::bad_variant_access, and so fails the test, when the route is of another kind. The
// reference leads into the route passed in, which must stay alive while it is used.
const device_map::DeviceRoute::Usbmuxd& multiplexer(const device_map::DeviceRoute& route) {
  return std::get<device_map::DeviceRoute::Usbmuxd>(route.value);
}

// Kept as the result of parsing because a route is made from that result, be it an address or an
// error. The address parses, so routes can be built from it; connecting is what fails, as the late
// developer_mode call shows.
const quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> kNowhere =
    quorlet::usbmuxd::UsbmuxdAddr::parse("UNIX:/tmp/nowhere/usbmuxd");

TEST(MultiplexerRoute, CarriesTheDeviceIdAsTagAndFlagsEveryConnectionButUsb) {
  struct Case {
    ConnectionType type;
    bool network;
  };
  // The flag means anything other than USB: an unknown type such as "Bluetooth" counts as network
  // just like a real network address.
  for (const auto& c : {Case{{ConnectionType::Usb{}}, false},
                        Case{{ConnectionType::Network{asio::ip::make_address("192.168.1.5")}}, true},
                        Case{{ConnectionType::Unknown{"Bluetooth"}}, true}}) {
    auto route = route::usbmuxd_route(kNowhere, usb_device("00008110-0000000000000E01", 7, c.type));
    ASSERT_TRUE(route.has_value());
    const auto& r = multiplexer(*route);
    EXPECT_EQ(r.provider.tag(), 7u);
    EXPECT_EQ(r.provider.device_id(), 7u);
    EXPECT_EQ(r.provider.udid(), "00008110-0000000000000E01");
    EXPECT_EQ(r.provider.label(), host_label());
    EXPECT_EQ(r.provider.addr(),
              quorlet::usbmuxd::UsbmuxdAddr(quorlet::usbmuxd::UsbmuxdAddr::UnixSocket{"/tmp/nowhere/usbmuxd"}));
    EXPECT_EQ(r.network, c.network);
    // A route built from the device alone has no pairing file; state_.route adds the slot's file
    // to the copy it hands out, as the RouteCache tests show.
    EXPECT_FALSE(r.held_pairing_file.has_value());
  }
}

TEST(MultiplexerRoute, AnUnreadableMultiplexerAddressIsAFailure) {
  const auto unreadable = quorlet::usbmuxd::UsbmuxdAddr::parse("not an address");
  auto route = route::usbmuxd_route(unreadable, usb_device("00008110-0000000000000E01", 7));
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error(), unreadable.error());
}

class RouteCache : public ::testing::Test {
 protected:
  // Just the first half of the channel is kept; the other goes away with the temporary pair, so
  // these tests cannot read the events.
  RouteCache()
      : state_(settings::Settings{kNowhere, "http://127.0.0.1:9", {}, {"lo"}},
               platform::async::unbounded_channel<FrontendEvent>().first, {}) {}

  quorlet::Result<device_map::DeviceRoute> route_of(device_map::DeviceSlot& slot) {
    return testsupport::run_until_done(io_, state_.route(slot), std::chrono::seconds(30));
  }

  asio::io_context io_;
  state::BackendState state_;
};

TEST_F(RouteCache, TheFirstRouteIsCachedAndEveryCommandGetsACopyWithTheHeldFile) {
  device_map::DeviceSlot slot{
      device_map::HeldPairingFile{},
      device_map::DeviceOrigin{device_map::DeviceOrigin::Usbmuxd{usb_device("00008110-0000000000000E02", 3)}},
      std::nullopt, std::nullopt, std::nullopt};
  auto first = route_of(slot);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(slot.route.has_value());
  EXPECT_EQ(multiplexer(*slot.route).provider.tag(), 3u);

  // A cached route is used as it is, even when the record would now give another one.
  slot.origin = device_map::DeviceOrigin{device_map::DeviceOrigin::Usbmuxd{usb_device("00008110-0000000000000E02", 4)}};
  quorlet::PairingFile held;
  held.host_id = "HOST";
  slot.pairing_file = device_map::HeldPairingFile{device_map::HeldPairingFile::Lockdown{held}};
  auto second = route_of(slot);
  ASSERT_TRUE(second.has_value());
  // Still 3, from the cached route; a route rebuilt from the changed origin would carry 4.
  EXPECT_EQ(multiplexer(*second).provider.tag(), 3u);
  ASSERT_TRUE(multiplexer(*second).held_pairing_file.has_value());
  EXPECT_EQ(multiplexer(*second).held_pairing_file->host_id, "HOST");
  // The cached route itself stays without a file. Otherwise a file replaced in the slot later
  // could leave an old one behind in the cache.
  EXPECT_FALSE(multiplexer(*slot.route).held_pairing_file.has_value());
}

TEST_F(RouteCache, AWifiLinkThatCannotBeOpenedIsNotCached) {
  // A file from before pair-setup has no alt_irk: the Wi-Fi route fails before anything is sent.
  device_map::DeviceSlot slot{device_map::HeldPairingFile{},
                              device_map::DeviceOrigin{device_map::DeviceOrigin::RemotePaired{
                                  quorlet::remote_pairing::RpPairingFile::generate("x")}},
                              std::nullopt, std::nullopt, std::nullopt};
  // The second attempt shows that the failure left nothing behind: it gives the same error again,
  // and the slot's route is still empty.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto route = route_of(slot);
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(error_text::of(route.error()), "unexpected response from device: pairing file has no alt_irk");
    EXPECT_FALSE(slot.route.has_value());
  }
}

// An operation on a route is made before it runs; it owns what it was given, so the route and the provider it came
// from may be gone by the time it runs.
class LateOperation : public ::testing::Test {
 protected:
  static device_map::DeviceRoute route_with_held_file() {
    auto route = route::usbmuxd_route(kNowhere, usb_device("00008110-0000000000000E06", 6));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a route.
    EXPECT_TRUE(route.has_value());
    quorlet::PairingFile held;
    held.host_id = "HELD";
    std::get<device_map::DeviceRoute::Usbmuxd>(route->value).held_pairing_file = held;
    return std::move(*route);
  }

  // (The runtime hands results over through default-constructible values.)
  template <class T>
  quorlet::Result<T> run(asio::awaitable<quorlet::Result<T>> operation) {
    return *runtime_.block_on(
        [](asio::awaitable<quorlet::Result<T>> operation) -> asio::awaitable<std::optional<quorlet::Result<T>>> {
          // The operation comes in as a parameter, which lives in the coroutine's frame; a capture
          // would live in the lambda object and could be gone when the coroutine resumes.
          co_return co_await std::move(operation);
        }(std::move(operation)));
  }

  platform::async::Runtime runtime_{1};
};

TEST_F(LateOperation, AProviderThatIsGoneStillGivesTheHeldFile) {
  auto route = std::make_optional(route_with_held_file());
  auto provider = std::make_optional<route::RouteProvider>(std::get<device_map::DeviceRoute::Usbmuxd>(route->value));
  // An asio awaitable does not start until it is awaited, so its coroutine body has not run when
  // the provider and the route are destroyed below. The operation must already own what it needs
  // to give the file.
  auto operation = provider->get_pairing_file();
  provider.reset();
  route.reset();
  auto file = run(std::move(operation));
  ASSERT_TRUE(file.has_value()) << error_text::of(file.error());
  EXPECT_EQ(file->host_id, "HELD");
}

TEST_F(LateOperation, ATemporaryRouteOutlivesTheStatementThatPassedIt) {
  // The temporary route dies at the end of this statement, before run is called, so an operation
  // that kept only a reference to it would read a destroyed object.
  auto operation = route::developer_mode(route_with_held_file());
  auto mode = run(std::move(operation));
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().kind(), quorlet::DeviceErrorKind::Socket);  // the multiplexer address leads nowhere
}

// Lockdown over the route of one simulated device, with and without a session.
quorlet::Result<std::string> device_name(const DevSim& sim, const nlohmann::json& device, bool session) {
  platform::async::Runtime runtime(1);
  // Only the text "USB" gives the USB type. The network address serves to mark the route as
  // network; the route's multiplexer address is the simulator's in both cases.
  ConnectionType type = device["connection"] == "USB"
                            ? ConnectionType{ConnectionType::Usb{}}
                            : ConnectionType{ConnectionType::Network{asio::ip::make_address("192.168.1.20")}};
  auto route = route::usbmuxd_route(quorlet::usbmuxd::UsbmuxdAddr::parse(sim.usbmuxd_address()),
                                    usb_device(device["udid"], device["device_id"], type));
  if (!route) return error_of(route);
  return runtime.block_on(
      [](device_map::DeviceRoute route, bool session) -> asio::awaitable<quorlet::Result<std::string>> {
        auto client = co_await route::lockdown(route, session);
        if (!client) co_return error_of(client);
        co_return co_await route::get_string(*client, "DeviceName");
      }(std::move(*route), session));
}

TEST(LockdownOverARoute, ASessionIsMadeWhenAskedForOrOverTheNetworkAndNeedsAStoredRecord) {
  nlohmann::json usb = {{"udid", "00008110-0000000000000E03"},
                        {"device_id", 1},
                        {"connection", "USB"},
                        {"paired", false},
                        {"name", "usb"}};
  nlohmann::json net = {{"udid", "00008110-0000000000000E04"},
                        {"device_id", 2},
                        {"connection", "Network"},
                        {"paired", false},
                        {"name", "net"}};
  nlohmann::json paired_net = {{"udid", "00008110-0000000000000E05"},
                               {"device_id", 3},
                               {"connection", "Network"},
                               {"paired", true},
                               {"name", "paired"}};
  auto sim = DevSim::start({{"devices", {usb, net, paired_net}}});

  EXPECT_EQ(device_name(*sim, usb, false), quorlet::Result<std::string>("usb"));
  auto usb_session = device_name(*sim, usb, true);
  ASSERT_FALSE(usb_session.has_value());
  // No session is asked for here, yet the call fails with the same text as the USB session: a
  // network route makes one anyway.
  auto net_plain = device_name(*sim, net, false);
  ASSERT_FALSE(net_plain.has_value());
  EXPECT_EQ(error_text::of(net_plain.error()), error_text::of(usb_session.error()));  // no stored pair record
  EXPECT_EQ(device_name(*sim, paired_net, false), quorlet::Result<std::string>("paired"));
  auto sessions = sim->control({{"op", "requests"}, {"request", "StartSession"}})["requests"];
  // The log is not filtered by device, so a single entry covers all four calls: the two failed
  // ones never got as far as StartSession, and the paired network device started one though
  // session was false.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["udid"], "00008110-0000000000000E05");
}

}  // namespace
