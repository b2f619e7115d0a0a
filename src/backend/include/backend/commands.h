// Dispatch of the window's commands. Each runs as a task of its own; a device command first waits for its
// device's lock, which serialises the commands for one device while different devices run in parallel.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "backend/events.h"
#include "backend/state.h"

namespace tallowick::backend::commands {

// One command's task: the command's handler, or, for a device that is not in the map, the command's failure
// event.
asio::awaitable<void> handle_command(std::shared_ptr<state::BackendState> state, BackendCommand command);

}  // namespace tallowick::backend::commands
