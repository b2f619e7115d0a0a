// Tunnels as routes: a tunnel's TCP/IP stack started and the device's service table read through it.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "quorlet/error.h"
#include "quorlet/provider.h"
#include "quorlet/tcp/tcp.h"

namespace tallowick::backend::tunnel {

// Starts the tunnel's stack on this coroutine's executor, then reads the device's service table at `rsd_port`
// through it: the one way a tunnel becomes a route. `control` is kept open by the route (none for a
// CoreDeviceProxy tunnel). Logs the table's service names.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> start(quorlet::tcp::SoftwareTunnel software,
                                                                std::shared_ptr<void> control, std::uint16_t rsd_port);

// A new CoreDeviceProxy tunnel through the provider (a lockdown session with its pairing file): the CDTunnel
// handshake, then `start`. Dropping the route (and the streams opened through it) closes the tunnel.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> open_tunnel(
    std::shared_ptr<const quorlet::DeviceProvider> provider);

}  // namespace tallowick::backend::tunnel
