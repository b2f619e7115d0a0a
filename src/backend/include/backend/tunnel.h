// Tunnels as routes: a tunnel opened and its TCP/IP stack started on a thread of the tunnel's own, and the
// device's service table read through it.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/tunnel_thread.h"
#include "quorlet/error.h"
#include "quorlet/provider.h"
#include "quorlet/tcp/tcp.h"

namespace tallowick::backend::tunnel {

// An opened tunnel, its stack not yet started.
struct Opened {
  quorlet::tcp::SoftwareTunnel software;
  // Kept open by the route beside the tunnel; none for a CoreDeviceProxy tunnel.
  std::shared_ptr<void> control;
  // Where the device's service table is read inside the tunnel.
  std::uint16_t rsd_port = 0;
};

// Runs `opening` on a new TunnelThread, so that the tunnel's connection is served there too, starts the stack on
// that thread and reads the device's service table through it: the one way a tunnel becomes a route. The route
// holds the thread, which ends with the stack. Logs the table's service names.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> start(asio::awaitable<quorlet::Result<Opened>> opening);

// A new CoreDeviceProxy tunnel through the provider (a lockdown session with its pairing file): the CDTunnel
// handshake, then `start`. Dropping the route (and the streams opened through it) closes the tunnel.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> open_tunnel(
    std::shared_ptr<const quorlet::DeviceProvider> provider);

namespace detail {
// `task` with `held` kept beside it for as long as it runs.
template <class Held, class T>
asio::awaitable<T> holding([[maybe_unused]] Held held, asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

// Runs `task`, which works through `route`, on the tunnel's thread for a tunnel route, so that the streams it
// opens are served where the stack runs; on the caller's executor for any other route. On the tunnel's thread the
// task holds a copy of the route until it ends: its caller may go first (the backend's runtime ends, the caller is
// cancelled), and the thread, the stack and the service table must not go with the caller's copy while the task
// still waits on the device. The thread then ends after the task, which the caller's cancel ends too (a wait for the
// user has no deadline of its own) and its own deadlines bound otherwise.
template <class T>
asio::awaitable<T> on_route_thread(const device_map::DeviceRoute& route, asio::awaitable<T> task) {
  const auto* tunnel = std::get_if<device_map::DeviceRoute::Tunnel>(&route.value);
  std::shared_ptr<TunnelThread> thread = tunnel ? tunnel->thread : nullptr;
  if (!thread) co_return co_await std::move(task);
  co_return co_await thread->run(detail::holding(route, std::move(task)));
}

}  // namespace tallowick::backend::tunnel
