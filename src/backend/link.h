// Reading a device's values over an open lockdown client.
#pragma once

#include <string>

#include <asio.hpp>

#include "backend/events.h"
#include "quorlet/error.h"
#include "quorlet/services/lockdown.h"

namespace tallowick::backend::link {

// A lockdown value (no domain) that must be a string; any other kind fails with "<key> not a string".
asio::awaitable<quorlet::Result<std::string>> get_string(quorlet::services::LockdownClient& lockdown, std::string key);

// Model, "<version> (<build>)" and UDID, read in that order; the first failure is the result.
asio::awaitable<quorlet::Result<DeviceInfo>> device_info(quorlet::services::LockdownClient& lockdown);

}  // namespace tallowick::backend::link
