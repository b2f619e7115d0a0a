// Routes to a device and the clients opened over them, and reading a device's values over lockdown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio.hpp>

#include "backend/device_map.h"
#include "backend/events.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"
#include "quorlet/provider.h"
#include "quorlet/services/lockdown.h"
#include "quorlet/services/mobile_image_mounter.h"
#include "quorlet/usbmuxd/usbmuxd.h"

namespace tallowick::backend::link {

inline constexpr const char* kLogTarget = "tallowick::backend::link";

// The multiplexer route of a device record: tagged with the device id, labelled with the host label. Fails only
// when the multiplexer's address could not be read.
quorlet::Result<device_map::DeviceLink> usbmuxd_link(const quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr>& addr,
                                                     const quorlet::usbmuxd::UsbmuxdDevice& device);

// The device's route: the cached one, or a new one through the multiplexer at `addr` that is cached at once. The
// copy handed out carries the lockdown file the slot holds.
quorlet::Result<device_map::DeviceLink> route_of(const quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr>& addr,
                                                 device_map::DeviceSlot& slot);

// The provider of a multiplexer route. Its pairing file is the multiplexer's stored record, or, when the
// multiplexer has none, the lockdown file the backend holds for the device. Holds its own copy of the route, and
// its operations own copies of what they need.
class RouteProvider final : public quorlet::DeviceProvider {
 public:
  explicit RouteProvider(device_map::DeviceLink::Usbmuxd route) : route_(std::move(route)) {}

  std::string describe() const override { return route_.provider.describe(); }
  asio::awaitable<quorlet::Result<quorlet::DeviceConnection>> connect(std::uint16_t port) const override {
    return route_.provider.connect(port);
  }
  std::string_view label() const override { return route_.provider.label(); }
  asio::awaitable<quorlet::Result<quorlet::PairingFile>> get_pairing_file() const override;

 private:
  device_map::DeviceLink::Usbmuxd route_;
};

// The route as a multiplexer route. A visit rather than a plain get, so that a new kind of route fails to compile
// at every caller until that caller handles it.
inline const device_map::DeviceLink::Usbmuxd& usbmuxd_route(const device_map::DeviceLink& route) {
  return std::visit(
      [](const device_map::DeviceLink::Usbmuxd& usbmuxd) -> const device_map::DeviceLink::Usbmuxd& { return usbmuxd; },
      route.value);
}

// A service client opened over the route: through lockdown with a session for a multiplexer route.
template <class Client>
asio::awaitable<quorlet::Result<Client>> connect_service(device_map::DeviceLink route) {
  RouteProvider provider(usbmuxd_route(route));
  co_return co_await Client::connect(provider);
}

// Lockdown over the route. A multiplexer route starts a session when asked to, and always when the multiplexer
// reaches the device other than by USB (lockdown answers nothing there without one).
asio::awaitable<quorlet::Result<quorlet::services::LockdownClient>> lockdown(device_map::DeviceLink route,
                                                                             bool session);

asio::awaitable<quorlet::Result<quorlet::services::ImageMounterClient>> image_mounter(device_map::DeviceLink route);

// "DeveloperModeStatus" of the amfi domain, in a session.
asio::awaitable<quorlet::Result<bool>> developer_mode(device_map::DeviceLink route);

// Sets "EnableWifiDebugging" of the wireless lockdown domain to true, in a session.
asio::awaitable<quorlet::Result<void>> enable_wifi_debugging(device_map::DeviceLink route);

// A lockdown value (no domain) that must be a string; any other kind fails with "<key> not a string".
asio::awaitable<quorlet::Result<std::string>> get_string(quorlet::services::LockdownClient& lockdown, std::string key);

// Model, "<version> (<build>)" and UDID, read in that order; the first failure is the result.
asio::awaitable<quorlet::Result<DeviceInfo>> device_info(quorlet::services::LockdownClient& lockdown);

}  // namespace tallowick::backend::link
