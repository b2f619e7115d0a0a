// A device's route kept in its slot: handed out while it works, opened again when it is gone.
#pragma once

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/discovery.h"
#include "quorlet/error.h"
#include "quorlet/usbmuxd/usbmuxd.h"

namespace tallowick::backend::route_cache {

// The device's route: the cached one, or a new one that is cached at once: through the multiplexer at `addr` for
// a device it lists, the Wi-Fi route (multicast DNS on `interfaces`) for a device paired over Wi-Fi. A Wi-Fi route
// that cannot be opened is not cached, so the next command tries again. A cached tunnel that has died is dropped
// first, so this command opens a new route. The copy handed out carries the lockdown file the slot holds. Runs
// while the caller holds the slot's lock.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> route_of(quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr,
                                                                   discovery::Interfaces interfaces,
                                                                   device_map::DeviceSlot& slot);

}  // namespace tallowick::backend::route_cache
