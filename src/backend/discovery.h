// Reaching devices on the local network over plain TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "quorlet/device_socket.h"
#include "quorlet/error.h"

namespace tallowick::backend::discovery {

inline constexpr const char* kLogTarget = "tallowick::backend::discovery";
inline constexpr std::chrono::seconds kConnectTimeout{4};

// "1.2.3.4:62078", or "[fe80::1%12]:62078" with the scope id when it is not 0.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// A TCP connection to `address` (its port replaced by `port` when given), made within kConnectTimeout; a
// connection not made in time fails as a socket error of the timed-out kind.
asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_address(asio::ip::tcp::endpoint address,
                                                                           std::optional<std::uint16_t> port);

}  // namespace tallowick::backend::discovery
