// The backend's shared state: one per run, shared by the main loop and every task.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/events.h"
#include "backend/frontend.h"
#include "backend/host_identity.h"
#include "backend/settings.h"
#include "platform/async/channel.h"
#include "platform/async/mutex.h"
#include "platform/async/oneshot.h"
#include "platform/async/task.h"
#include "quorlet/error.h"

namespace tallowick::backend::state {

// The target keeps the name the backend's logs have always used for it.
inline constexpr const char* kLogTarget = "tallowick::backend::worker";
inline constexpr const char* kOpeningTunnel = "Opening a tunnel to the device";
// A tunnel starts from a lockdown session, so a device this computer has no lockdown pairing with cannot open one.
inline constexpr const char* kTunnelNeedsLockdownPairing =
    "this computer has no lockdown pairing with the device: create a Lockdown pairing file first";

class BackendState {
 public:
  BackendState(settings::Settings settings, platform::async::UnboundedSender<FrontendEvent> events,
               RepaintHandle repaint);

  // Read once at start; every part below the state gets what it needs of them from here.
  settings::Settings settings;
  // How this computer presents itself when it offers itself for Wi-Fi pairing.
  host_identity::HostIdentity host_identity;
  frontend::Frontend frontend;
  platform::async::AsyncLocked<device_map::DeviceMap> devices;
  // The one running Wi-Fi pairing job, kept so that CancelWirelessPairing can abort it.
  platform::async::AsyncLocked<std::optional<platform::async::TaskHandle>> wireless_job;
  // Where a Wi-Fi pairing job waits for the code that SubmitPairingCode carries.
  platform::async::AsyncLocked<std::optional<platform::async::OneshotSender<std::string>>> code_sender;
  // The ObtainPairingFile commands under way, by device key, kept so that CancelPairingFile can abort them; and
  // the requests each key's CancelPairingFile commands named since the last command on the device, which takes
  // back (DeviceSlot::take_back) the file of any of them before it runs. A cancel may follow another before that
  // command comes, while a long one holds the device, and the file held may be the earlier one's.
  struct PairingCommands {
    std::multimap<std::string, platform::async::TaskHandle> running;
    std::multimap<std::string, std::uint64_t> cancelled;
  };
  platform::async::AsyncLocked<PairingCommands> pairing_commands;

  // The device's slot, locked for the caller, or nullopt when no record has the key. The map's lock is released
  // before the wait for the slot's own lock.
  asio::awaitable<std::optional<device_map::LockedSlot>> device_slot(std::string key);

  // The device's route (route_cache::route_of with this run's multiplexer and multicast-DNS settings), for a caller
  // that holds the slot's lock.
  asio::awaitable<quorlet::Result<device_map::DeviceRoute>> route(device_map::DeviceSlot& slot) const;

  // The device's route as a tunnel, for the commands that need one: a cached tunnel as it is; otherwise a new
  // CoreDeviceProxy tunnel over the multiplexer route, announced `to` the window with kOpeningTunnel. A new tunnel
  // is the caller's alone and is not cached: it closes when the caller drops it.
  asio::awaitable<quorlet::Result<device_map::DeviceRoute>> tunnel_route(device_map::DeviceSlot& slot,
                                                                         frontend::ProgressTo to) const;

  // FrontendEvent::Devices with the sorted entries; the caller holds the map's lock so that two lists never cross.
  void send_devices(const device_map::DeviceMap& devices) const;
  void send_status(const std::string& key, StatusRow row, const quorlet::Result<bool>& value) const;
  void send_install_result(const std::string& key, const SupportedApp& app, const quorlet::Result<void>& result) const;
};

}  // namespace tallowick::backend::state
