// Selecting a device: its status rows (Developer Mode, Developer image, Wi-Fi debugging), switching Wi-Fi
// debugging on for a device on USB and mounting the Developer Disk Image when none is mounted.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/state.h"
#include "quorlet/error.h"

namespace tallowick::backend::select {

// The SelectDevice command: the slot is released as soon as the route is known; every step reports its own row.
asio::awaitable<void> select_device(std::shared_ptr<state::BackendState> state, std::string key,
                                    device_map::LockedSlot slot);

}  // namespace tallowick::backend::select
