#include "quorlet/services/device_service.h"

#include "quorlet/services/lockdown.h"

namespace quorlet::services {

asio::awaitable<Result<DeviceConnection>> DeviceService::connect_connection(const DeviceProvider& provider,
                                                                            std::string service_name) {
  auto lockdown = co_await LockdownClient::connect(provider);
  if (!lockdown) co_return error_of(lockdown);
  auto pairing_file = co_await provider.get_pairing_file();
  if (!pairing_file) co_return error_of(pairing_file);
  auto legacy = co_await lockdown->start_session(*pairing_file);
  if (!legacy) co_return error_of(legacy);

  // The UDID is a convenience for the client; a device that will not tell still gets its service opened.
  std::optional<std::string> udid;
  if (auto value = co_await lockdown->get_value("UniqueDeviceID", std::nullopt); value && value->as_string()) {
    udid = *value->as_string();
  }

  auto started = co_await lockdown->start_service(std::move(service_name));
  if (!started) co_return error_of(started);
  auto connection = co_await provider.connect(started->port);
  if (!connection) co_return error_of(connection);
  if (started->tls) {
    auto service_pairing_file = co_await provider.get_pairing_file();
    if (!service_pairing_file) co_return error_of(service_pairing_file);
    if (auto upgraded = co_await connection->start_tls(*service_pairing_file, *legacy); !upgraded) {
      co_return error_of(upgraded);
    }
  }
  connection->udid = std::move(udid);
  co_return std::move(*connection);
}

}  // namespace quorlet::services
