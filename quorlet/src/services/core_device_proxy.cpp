/*
 * Opens the device's CoreDeviceProxy service, performs the tunnel handshake on its socket and
 * passes both socket and handshake result on to the TCP layer. The path runs from connect through
 * create to create_software_tunnel, which consumes the proxy by value, so one proxy makes one
 * tunnel.
 */
#include "quorlet/services/core_device_proxy.h"

#include <string>
#include <utility>

#include "quorlet/services/device_service.h"
#include "quorlet/tcp/tcp.h"

namespace quorlet::services {

asio::awaitable<Result<CoreDeviceProxy>> CoreDeviceProxy::connect(std::shared_ptr<const DeviceProvider> provider) {
  auto started = co_await DeviceService::start(std::move(provider), std::string(service_name));
  if (!started) {
    const auto& error = started.error();
    // Lockdown has no error kind of its own for a missing service, so it is recognised by its text
    // and reworded.
    if (error.kind() == DeviceErrorKind::UnknownErrorType && error.text().starts_with("InvalidService"))
      co_return std::unexpected(DeviceError::unexpected_response(
          "the device offers no CoreDeviceProxy service (its system is too old for tunnels)"));
    co_return error_of(started);
  }
  // Lockdown stays open until the handshake has finished, either way.
  co_return co_await create(std::move(started->connection));
}

asio::awaitable<Result<CoreDeviceProxy>> CoreDeviceProxy::create(DeviceConnection connection) {
  if (!connection.socket) co_return std::unexpected(DeviceError::no_established_connection());
  auto stream = std::move(connection.socket);
  // The handshake only borrows the stream; it moves into the proxy after success, and on failure
  // it is destroyed with this coroutine.
  auto info = co_await tunnel::client_handshake(*stream);
  if (!info) co_return error_of(info);
  co_return CoreDeviceProxy{std::move(stream), std::move(*info)};
}

Result<SoftwareTunnel> CoreDeviceProxy::create_software_tunnel(CoreDeviceProxy proxy) {
  return tcp::software_tunnel(std::move(proxy.stream), proxy.info);
}

}  // namespace quorlet::services
