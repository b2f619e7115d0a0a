// Routes to a device and the clients opened over them, and reading a device's values over lockdown.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/events.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"
#include "quorlet/provider.h"
#include "quorlet/services/lockdown.h"
#include "quorlet/services/mobile_image_mounter.h"
#include "quorlet/services/rsd_connect.h"
#include "quorlet/usbmuxd/usbmuxd.h"

namespace tallowick::backend::route {

// The target keeps the name the backend's logs have always used for it.
inline constexpr const char* kLogTarget = "tallowick::backend::link";
inline constexpr std::string_view kUntrustedTunnelService = "com.apple.internal.dt.coredevice.untrusted.tunnelservice";

// The multiplexer route of a device record: tagged with the device id, labelled with the host label. Fails only
// when the multiplexer's address could not be read.
quorlet::Result<device_map::DeviceRoute> usbmuxd_route(const quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr>& addr,
                                                       const quorlet::usbmuxd::UsbmuxdDevice& device);

// The provider of a multiplexer route. Its pairing file is the multiplexer's stored record, or, when the
// multiplexer has none, the lockdown file the backend holds for the device. Holds its own copy of the route, and
// its operations own copies of what they need.
class RouteProvider final : public quorlet::DeviceProvider {
 public:
  explicit RouteProvider(device_map::DeviceRoute::Usbmuxd route) : route_(std::move(route)) {}

  std::string describe() const override { return route_.provider.describe(); }
  asio::awaitable<quorlet::Result<quorlet::DeviceConnection>> connect(std::uint16_t port) const override {
    return route_.provider.connect(port);
  }
  std::string_view label() const override { return route_.provider.label(); }
  asio::awaitable<quorlet::Result<quorlet::PairingFile>> get_pairing_file() const override;

 private:
  device_map::DeviceRoute::Usbmuxd route_;
};

// What a command answered through a route: a socket or stack failure inside a tunnel marks the tunnel broken, so
// that a cached one is not handed out again.
void note_failure(const device_map::DeviceRoute& route, const quorlet::DeviceError& error);

// A stream to the untrusted tunnel service inside the route's tunnel; ServiceNotFound for a multiplexer route or
// a table without the service.
asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_tunnel_service(device_map::DeviceRoute route);

// A service client opened over the route: through lockdown with a session for a multiplexer route; inside a
// tunnel by the client's own RSD opener when it has one, else by its lockdown name followed by ".shim.remote".
template <class Client>
asio::awaitable<quorlet::Result<Client>> connect_service(device_map::DeviceRoute route) {
  if (auto* tunnel = std::get_if<device_map::DeviceRoute::Tunnel>(&route.value)) {
    auto client = co_await [&] {
      if constexpr (requires { Client::connect_rsd(tunnel->adapter, tunnel->rsd); }) {
        return Client::connect_rsd(tunnel->adapter, tunnel->rsd);
      } else {
        return quorlet::services::connect_shim<Client>(tunnel->adapter, tunnel->rsd);
      }
    }();
    if (!client) note_failure(route, client.error());
    co_return client;
  }
  co_return co_await Client::connect(
      std::make_shared<RouteProvider>(std::get<device_map::DeviceRoute::Usbmuxd>(route.value)));
}

// Lockdown over the route. A multiplexer route starts a session when asked to, and always when the multiplexer
// reaches the device other than by USB (lockdown answers nothing there without one). Inside a tunnel lockdown is
// the trusted RSD service, which needs no session.
asio::awaitable<quorlet::Result<quorlet::services::LockdownClient>> lockdown(device_map::DeviceRoute route,
                                                                             bool session);

asio::awaitable<quorlet::Result<quorlet::services::ImageMounterClient>> image_mounter(device_map::DeviceRoute route);

// "DeveloperModeStatus" of the amfi domain, in a session.
asio::awaitable<quorlet::Result<bool>> developer_mode(device_map::DeviceRoute route);

// Sets "EnableWifiDebugging" of the wireless lockdown domain to true, in a session.
asio::awaitable<quorlet::Result<void>> enable_wifi_debugging(device_map::DeviceRoute route);

// A lockdown value (no domain) that must be a string, as the window shows it (device_map::shown_text); any other
// kind fails with "<key> not a string".
asio::awaitable<quorlet::Result<std::string>> get_string(quorlet::services::LockdownClient& lockdown, std::string key);

// Model, "<version> (<build>)" and UDID, read in that order; the first failure is the result.
asio::awaitable<quorlet::Result<DeviceInfo>> device_info(quorlet::services::LockdownClient& lockdown);

}  // namespace tallowick::backend::route
