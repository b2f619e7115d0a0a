/*
 * Opens a connection to a named RSD service: its port comes from the handshake data, the stream
 * goes through the adapter, and the caller gets the connection only after the check-in has
 * succeeded.
 */
#include "quorlet/services/rsd_connect.h"

#include <utility>

#include "platform/log/log.h"
#include "quorlet/tcp/tcp.h"

namespace quorlet::services {

asio::awaitable<Result<DeviceConnection>> connect_rsd_service(velmoor::AdapterHandle adapter, RsdHandshake rsd,
                                                              std::string name) {
  auto service = rsd.service(name);
  if (!service) co_return error_of(service);
  LOG_DEBUG("quorlet::services::rsd", "Connecting to RSD service {} on port {}", name, service->port);
  auto socket = co_await tcp::connect_stream(std::move(adapter), service->port);
  if (!socket) co_return error_of(socket);
  DeviceConnection connection(std::move(*socket), "");
  // On a failed check-in only the error leaves here; the local connection is destroyed.
  if (auto checked = co_await connection.rsd_checkin(); !checked) co_return error_of(checked);
  co_return connection;
}

}  // namespace quorlet::services
