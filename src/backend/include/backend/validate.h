// Proving that a held pairing file works: a lockdown session with it, over the network and without the
// multiplexer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "backend/device_map.h"
#include "backend/discovery.h"
#include "backend/state.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"

namespace tallowick::backend::validate {

// Connects to lockdown at `ip`, or to the device that multicast DNS finds for the file, and starts a session with
// the file.
asio::awaitable<quorlet::Result<void>> validate_lockdown(quorlet::PairingFile file, std::optional<asio::ip::address> ip,
                                                         discovery::Interfaces interfaces);

// The ValidatePairingFile command on the device's locked slot; exactly one FrontendEvent::ValidationResult.
asio::awaitable<void> validate_pairing_file(std::shared_ptr<state::BackendState> state, std::string key,
                                            std::optional<asio::ip::address> ip, device_map::LockedSlot slot);

}  // namespace tallowick::backend::validate
