// CoreDeviceProxy: the lockdown service whose connection, after the CDTunnel handshake, carries the raw IP
// packets of a tunnel to the device.
#pragma once

#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorlet/connection.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/provider.h"
#include "quorlet/tcp/tcp.h"
#include "quorlet/tunnel.h"

namespace quorlet::services {

using tcp::SoftwareTunnel;

struct CoreDeviceProxy {
  static constexpr std::string_view service_name = "com.apple.internal.devicecompute.CoreDeviceProxy";

  // Through lockdown: a session with the provider's pairing file, StartService, then the handshake. A device
  // whose lockdown does not know the service (too old for tunnels) fails with a text that says so.
  static asio::awaitable<Result<CoreDeviceProxy>> connect(std::shared_ptr<const DeviceProvider> provider);
  // Runs the handshake on a connection to the service; its label and UDID are dropped.
  static asio::awaitable<Result<CoreDeviceProxy>> create(DeviceConnection connection);

  // The stack's endpoint for the tunnel (tcp::software_tunnel over the service stream).
  static Result<SoftwareTunnel> create_software_tunnel(CoreDeviceProxy proxy);

  DeviceSocketPtr stream;  // TLS-protected when lockdown asked for it
  tunnel::TunnelInfo info;
};

}  // namespace quorlet::services
