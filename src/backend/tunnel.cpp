#include "backend/tunnel.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "backend/route.h"
#include "platform/log/bounded_text.h"
#include "platform/log/log.h"
#include "quorlet/services/core_device_proxy.h"
#include "quorlet/services/rsd.h"
#include "velmoor/handle.h"

namespace tallowick::backend::tunnel {

namespace {

// On the tunnel's thread: everything the tunnel's connection does from its opening on happens there.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> open_and_start(
    asio::awaitable<quorlet::Result<Opened>> opening) {
  auto opened = co_await std::move(opening);
  if (!opened) co_return error_of(opened);
  auto adapter = velmoor::start_stack(co_await asio::this_coro::executor, std::move(opened->software.engine),
                                      std::move(opened->software.transport));
  auto socket = co_await quorlet::tcp::connect_stream(adapter, opened->rsd_port);
  if (!socket) co_return error_of(socket);
  auto rsd = co_await quorlet::services::RsdHandshake::create(std::move(*socket));
  if (!rsd) co_return error_of(rsd);
  if (platform::log::enabled(platform::log::Level::Trace, route::kLogTarget)) {
    // The device's table may list as many services as its answer of megabytes holds.
    platform::log::BoundedText names;
    bool first = true;
    for (const auto& [name, service] : rsd->services) {
      if (names.full()) break;
      names += fmt::format("{}\"{}\"", std::exchange(first, false) ? "" : ", ", device_map::shown_text(name));
    }
    LOG_TRACE(route::kLogTarget, "tunnel services: [{}]", std::move(names).take());
  }
  co_return device_map::DeviceRoute{
      device_map::DeviceRoute::Tunnel{nullptr, std::move(*rsd), std::move(adapter), std::move(opened->control)}};
}

asio::awaitable<quorlet::Result<Opened>> open_core_device_proxy(
    std::shared_ptr<const quorlet::DeviceProvider> provider) {
  using quorlet::services::CoreDeviceProxy;
  auto proxy = co_await CoreDeviceProxy::connect(std::move(provider));
  if (!proxy) co_return error_of(proxy);
  const std::uint16_t rsd_port = proxy->info.server_rsd_port;
  auto software = CoreDeviceProxy::create_software_tunnel(std::move(*proxy));
  if (!software) co_return error_of(software);
  co_return Opened{std::move(*software), nullptr, rsd_port};
}

}  // namespace

asio::awaitable<quorlet::Result<device_map::DeviceRoute>> start(asio::awaitable<quorlet::Result<Opened>> opening) {
  auto thread = std::make_shared<TunnelThread>();
  // The opening holds the thread too: when its caller goes first (the backend's runtime ends), it runs on to its
  // end, and the thread ends after it.
  auto route = co_await thread->run(detail::holding(thread, open_and_start(std::move(opening))));
  if (route) std::get<device_map::DeviceRoute::Tunnel>(route->value).thread = std::move(thread);
  co_return route;
}

asio::awaitable<quorlet::Result<device_map::DeviceRoute>> open_tunnel(
    std::shared_ptr<const quorlet::DeviceProvider> provider) {
  co_return co_await start(open_core_device_proxy(std::move(provider)));
}

}  // namespace tallowick::backend::tunnel
