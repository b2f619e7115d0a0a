/*
 * Starts a named service on the device: it opens a lockdown session, asks it for the service's
 * port, connects to that port and adds TLS if the device demands it. The result pairs the lockdown
 * client with the new connection, and connect_connection keeps just the latter.
 */
#include "quorlet/services/device_service.h"

namespace quorlet::services {

asio::awaitable<Result<DeviceService::Started>> DeviceService::start(std::shared_ptr<const DeviceProvider> provider,
                                                                     std::string service_name) {
  // The provider is passed as a copy because it is needed again below, for the service port and
  // perhaps a second pairing file.
  auto lockdown = co_await LockdownClient::connect_session(provider);
  if (!lockdown) co_return error_of(lockdown);

  // The UDID is a convenience for the client; a device that will not tell still gets its service opened.
  std::optional<std::string> udid;
  if (auto value = co_await lockdown->get_value("UniqueDeviceID", std::nullopt); value && value->as_string()) {
    udid = *value->as_string();
  }

  auto started = co_await lockdown->start_service(std::move(service_name));
  if (!started) co_return error_of(started);
  auto connection = co_await provider->connect(started->port);
  if (!connection) co_return error_of(connection);
  if (started->tls) {
    // The session consumed its own pairing file, so the service's TLS fetches another; the legacy
    // flag comes from the session, which has already determined it.
    auto service_pairing_file = co_await provider->get_pairing_file();
    if (!service_pairing_file) co_return error_of(service_pairing_file);
    if (auto upgraded = co_await connection->start_tls(*service_pairing_file, lockdown->legacy()); !upgraded) {
      co_return error_of(upgraded);
    }
  }
  connection->udid = std::move(udid);
  co_return Started{std::move(*lockdown), std::move(*connection)};
}

asio::awaitable<Result<DeviceConnection>> DeviceService::connect_connection(
    std::shared_ptr<const DeviceProvider> provider, std::string service_name) {
  auto started = co_await start(std::move(provider), std::move(service_name));
  if (!started) co_return error_of(started);
  co_return std::move(started->connection);
}

}  // namespace quorlet::services
