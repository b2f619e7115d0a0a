// Services inside a tunnel, reached by their names in the device's RSD table: a TCP stream through the tunnel's
// stack to the service's port, then the RSD check-in.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/services/device_service.h"
#include "quorlet/services/rsd.h"
#include "velmoor/handle.h"

namespace quorlet::services {

// A connection with an empty label, checked in; DeviceError::ServiceNotFound when the table lacks the name.
asio::awaitable<Result<DeviceConnection>> connect_rsd_service(velmoor::AdapterHandle adapter, RsdHandshake rsd,
                                                              std::string name);

// A lockdown-started service inside a tunnel, under its lockdown name followed by ".shim.remote".
template <DeviceServiceClient Client>
asio::awaitable<Result<Client>> connect_shim(velmoor::AdapterHandle adapter, RsdHandshake rsd) {
  auto connection = co_await connect_rsd_service(std::move(adapter), std::move(rsd),
                                                 std::string(Client::service_name) + ".shim.remote");
  if (!connection) co_return error_of(connection);
  co_return Client(std::move(*connection));
}

}  // namespace quorlet::services
