// Pairing with a device that offers pairing on the network: this computer as controller, with the code the device
// shows typed into the Wi-Fi dialog.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "backend/frontend.h"
#include "backend/state.h"
#include "backend/wireless/result.h"
#include "platform/async/mutex.h"
#include "platform/async/oneshot.h"
#include "quorlet/error.h"
#include "quorlet/remote_pairing/remote_pairing.h"

namespace tallowick::backend::wireless {

using SharedCodeReceiver = std::shared_ptr<platform::async::AsyncLocked<platform::async::OneshotReceiver<std::string>>>;

// Asks the window for the code (WirelessStatus::EnterCode with the host label) and waits for it without a time
// limit; a sender dropped without a code gives the empty text.
quorlet::remote_pairing::CodePrompt code_prompt(frontend::Frontend frontend, SharedCodeReceiver receiver,
                                                std::string host_label);

// Puts a fresh code channel in the state's code slot, makes a new identity, connects to `address` and pairs:
// pair-verify first (a new key pair is refused), then pair-setup with the code the user submits. The code slot is
// empty again when the job ends.
asio::awaitable<quorlet::Result<WirelessPairingResult>> pair_discovered_device(
    std::shared_ptr<state::BackendState> state, asio::ip::tcp::endpoint address);

}  // namespace tallowick::backend::wireless
