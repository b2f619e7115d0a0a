#include "backend/tunnel.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "backend/route.h"
#include "platform/log/log.h"
#include "quorlet/services/core_device_proxy.h"
#include "quorlet/services/rsd.h"
#include "velmoor/handle.h"

namespace tallowick::backend::tunnel {

asio::awaitable<quorlet::Result<device_map::DeviceRoute>> start(quorlet::tcp::SoftwareTunnel software,
                                                                std::shared_ptr<void> control, std::uint16_t rsd_port) {
  auto adapter = velmoor::start_stack(co_await asio::this_coro::executor, std::move(software.engine),
                                      std::move(software.transport));
  auto socket = co_await quorlet::tcp::connect_stream(adapter, rsd_port);
  if (!socket) co_return error_of(socket);
  auto rsd = co_await quorlet::services::RsdHandshake::create(std::move(*socket));
  if (!rsd) co_return error_of(rsd);
  std::string names;
  for (const auto& [name, service] : rsd->services) {
    names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", name);
  }
  LOG_TRACE(route::kLogTarget, "tunnel services: [{}]", names);
  co_return device_map::DeviceRoute{
      device_map::DeviceRoute::Tunnel{std::move(*rsd), std::move(adapter), std::move(control)}};
}

asio::awaitable<quorlet::Result<device_map::DeviceRoute>> open_tunnel(
    std::shared_ptr<const quorlet::DeviceProvider> provider) {
  using quorlet::services::CoreDeviceProxy;
  auto proxy = co_await CoreDeviceProxy::connect(std::move(provider));
  if (!proxy) co_return error_of(proxy);
  const std::uint16_t rsd_port = proxy->info.server_rsd_port;
  auto software = CoreDeviceProxy::create_software_tunnel(std::move(*proxy));
  if (!software) co_return error_of(software);
  co_return co_await start(std::move(*software), nullptr, rsd_port);
}

}  // namespace tallowick::backend::tunnel
