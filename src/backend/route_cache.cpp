/*
 * Gives a command its own copy of the route to a device, opening one only when the slot has none
 * that still works. The opened route stays in the slot for later commands. Since the slot is read
 * and changed across a suspension, the caller must keep it locked until the result arrives.
 */
#include "backend/route_cache.h"

#include <utility>
#include <variant>

#include "backend/route.h"
#include "backend/wireless/route.h"
#include "platform/log/log.h"

namespace tallowick::backend::route_cache {

namespace {

asio::awaitable<quorlet::Result<device_map::DeviceRoute>> open_route(
    quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr, discovery::Interfaces interfaces,
    device_map::DeviceOrigin origin) {
  // The multiplexer address matters to this branch alone, so a bad address does not stop a device
  // paired over Wi-Fi.
  if (const auto* usbmuxd = std::get_if<device_map::DeviceOrigin::Usbmuxd>(&origin.value))
    co_return route::usbmuxd_route(addr, usbmuxd->device);
  const auto& paired = std::get<device_map::DeviceOrigin::RemotePaired>(origin.value);
  co_return co_await wireless::open_wireless_route(paired.file, std::move(interfaces));
}

}  // namespace

asio::awaitable<quorlet::Result<device_map::DeviceRoute>> route_of(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr,
                                                                   discovery::Interfaces interfaces,
                                                                   device_map::DeviceSlot& slot) {
  if (slot.route) {
    const auto* tunnel = std::get_if<device_map::DeviceRoute::Tunnel>(&slot.route->value);
    if (tunnel && tunnel->dead()) {
      LOG_DEBUG(route::kLogTarget, "the cached tunnel to the device has closed; opening a new route");
      slot.route.reset();
    }
  }
  if (!slot.route) {
    auto opened = co_await open_route(std::move(addr), std::move(interfaces), slot.origin);
    // A failed attempt leaves the slot empty, and the next command tries again.
    if (!opened) co_return error_of(opened);
    slot.route = std::move(*opened);
  }
  device_map::DeviceRoute route = *slot.route;
  // The pairing file goes into the copy and not into the cached route, so each call picks up what
  // the slot holds now. A held lockdown file takes precedence over the session file.
  if (auto* multiplexer = std::get_if<device_map::DeviceRoute::Usbmuxd>(&route.value)) {
    if (const auto* held = std::get_if<device_map::HeldPairingFile::Lockdown>(&slot.pairing_file.value)) {
      multiplexer->held_pairing_file = held->file;
    } else if (slot.session_file) {
      multiplexer->held_pairing_file = *slot.session_file;
    }
  }
  co_return route;
}

}  // namespace tallowick::backend::route_cache
