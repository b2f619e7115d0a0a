// Dispatch of the window's commands. Each runs as a task of its own; a device command first waits for its
// device's lock, which serialises the commands for one device while different devices run in parallel.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "backend/events.h"
#include "backend/state.h"

namespace tallowick::backend::commands {

// One command's task: the command's handler, or, for a device that is not in the map, the command's failure
// event. A task aborted by a cancel sends nothing more.
asio::awaitable<void> handle_command(std::shared_ptr<state::BackendState> state, BackendCommand command);

// Starts the command's task, called by the command loop for each command in the order received, so that a cancel
// reaches exactly the commands sent before it. An ObtainPairingFile runs as an abortable task; a CancelPairingFile
// aborts those of its key at once (they end with the progress line kCancelledProgress and no
// PairingFileReady) and starts no task. When the request it names has already been answered, the next command on
// the device lets go of that request's file first: the window never showed it.
asio::awaitable<void> dispatch(std::shared_ptr<state::BackendState> state, BackendCommand command);

}  // namespace tallowick::backend::commands
