// Obtaining a pairing file for a device: the multiplexer's stored record, or a new lockdown pairing on the
// device's route while the user confirms the trust dialog.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/events.h"
#include "backend/frontend.h"
#include "backend/state.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"
#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "quorlet/xpc/xpc.h"

namespace tallowick::backend::pairing {

// What validation and delivery answer for a device that holds no pairing file.
inline constexpr std::string_view kNoPairingFile = "create a pairing file first";
inline constexpr std::string_view kTrustProgress = "Tap “Trust” on your device if it asks";

// How long the untrusted tunnel service may take with its first message.
inline constexpr std::chrono::seconds kFirstMessageTimeout{10};

// A RemoteXPC conversation with the untrusted tunnel service, and whether the service's first message is still to
// come.
struct TunnelServiceXpc {
  quorlet::xpc::RemoteXpcClient connection;
  quorlet::remote_pairing::RemoteXpcPairingSocket::FirstMessage first;
};

// The untrusted tunnel service inside the route's tunnel as a RemoteXPC conversation ready for remote pairing:
// the channels set up and the device's first message taken and dropped. That message not arriving in
// kFirstMessageTimeout is logged and noted as owed, so that it is passed over should it come later; one that
// cannot be read is logged and otherwise ignored: the first request then tells.
asio::awaitable<quorlet::Result<TunnelServiceXpc>> tunnel_service_xpc(device_map::DeviceRoute route);

// The stored record with its UDID set to `udid`.
asio::awaitable<quorlet::Result<quorlet::PairingFile>> stored_lockdown_file(
    quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr> addr, std::string udid);

// The system BUID a new pairing presents: the multiplexer's with its first character changed ("F" to "A",
// anything else to "F"), so the device tells this pairing from the multiplexer's own. None for an empty BUID or
// one that does not start with an ASCII character.
std::optional<std::string> alternate_buid(std::string_view buid);

// A new lockdown pairing over the route (asking the route's multiplexer for its BUID), with its UDID set to `udid`.
// Sends the trust progress line `to` the window once, before the first "Pair" request.
asio::awaitable<quorlet::Result<quorlet::PairingFile>> pair_lockdown(frontend::Frontend frontend,
                                                                     frontend::ProgressTo to, std::string udid,
                                                                     device_map::DeviceRoute route);

// The progress line of each pass of a remote pairing, in order.
inline constexpr std::array<std::string_view, 2> kRemotePairingHints = {"Trust this computer on your device",
                                                                        "Saving the pairing on the device"};

using TunnelServiceClient =
    quorlet::remote_pairing::RemotePairingClient<quorlet::remote_pairing::RemoteXpcPairingSocket>;
// Opens a new connection to the device's untrusted tunnel service, with the host label as sending host.
using TunnelServiceConnect = std::function<asio::awaitable<quorlet::Result<TunnelServiceClient>>()>;

// The remote pairing client of the untrusted tunnel service inside the route's tunnel (tunnel_service_xpc), with
// the host label as sending host.
asio::awaitable<quorlet::Result<TunnelServiceClient>> tunnel_service_client(device_map::DeviceRoute route);
// A new connection to the untrusted tunnel service through the route's tunnel at every call.
TunnelServiceConnect tunnel_service_connect(device_map::DeviceRoute route);

// The consent PIN at once: the user confirms on the device and types nothing here.
asio::awaitable<std::string> consent_pin();

// A new remote-pairing file named after the host label, in two passes, each on a new connection from `connect`
// announced by its progress line `to` the window: verify or pair, then verify again (pairing again if the device
// has not kept it). Nothing of a failed call is kept.
asio::awaitable<quorlet::Result<quorlet::remote_pairing::RpPairingFile>> pair_remote(TunnelServiceConnect connect,
                                                                                     frontend::Frontend frontend,
                                                                                     frontend::ProgressTo to);

// Proves a held remote-pairing file with pair-verify on a new connection from `connect`; no pair-setup follows.
asio::awaitable<quorlet::Result<void>> verify_remote(TunnelServiceConnect connect,
                                                     quorlet::remote_pairing::RpPairingFile file);

// The ObtainPairingFile command on the device's locked slot: holds the new file, exports it and answers with
// FrontendEvent::PairingFileReady, carrying the command's request number, before the slot is released.
asio::awaitable<void> handle_obtain_pairing_file(std::shared_ptr<state::BackendState> state, std::string key,
                                                 PairingMode mode, std::uint64_t request, device_map::LockedSlot slot);

// The lockdown file for the device `to.key` names: the stored record when the multiplexer has one, else a new
// pairing, its progress line sent `to` the window.
asio::awaitable<quorlet::Result<device_map::HeldPairingFile>> obtain_lockdown_file(const state::BackendState& state,
                                                                                   device_map::DeviceSlot& slot,
                                                                                   frontend::ProgressTo to);

}  // namespace tallowick::backend::pairing
