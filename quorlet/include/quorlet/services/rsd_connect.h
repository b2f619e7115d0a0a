// Services inside a tunnel, reached by their names in the device's RSD table: a TCP stream through the tunnel's
// stack to the service's port, then the RSD check-in.
#pragma once

#include <string>

#include <asio.hpp>

#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/services/rsd.h"
#include "velmoor/handle.h"

namespace quorlet::services {

// A connection with an empty label, checked in; DeviceError::ServiceNotFound when the table lacks the name.
asio::awaitable<Result<DeviceConnection>> connect_rsd_service(velmoor::AdapterHandle adapter, RsdHandshake rsd,
                                                              std::string name);

}  // namespace quorlet::services
