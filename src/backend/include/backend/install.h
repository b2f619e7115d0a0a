// The apps on a device that can take a pairing file, and delivering the held file into one of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "backend/device_map.h"
#include "backend/events.h"
#include "backend/state.h"
#include "quorlet/error.h"
#include "quorlet/services/afc/afc.h"

namespace tallowick::backend::install {

// The path inside the app's Documents folder for an app of this display name (compared byte for byte) in the
// lockdown table, or in the remote table when `remote` is true; none when the table has no such app.
std::optional<std::string_view> target_path(bool remote, std::string_view name);

// The supported apps among `lookup` (bundle id to app information): the sideloaded rename applied, sorted by name
// byte-wise. Entries without a string "CFBundleDisplayName" are left out, and so are the apps of one listed name
// beyond the first 16 met (with a warning).
std::vector<SupportedApp> supported_apps_of(const platform::plist::Dictionary& lookup, PairingMode mode);

// The user apps on the device, looked up over installation_proxy, that the mode's table lists.
asio::awaitable<quorlet::Result<std::vector<SupportedApp>>> supported_apps(device_map::DeviceRoute route,
                                                                           PairingMode mode);

// Writes `bytes` to `target` over AFC. The bytes go to a temporary file beside the target first, which is then
// renamed over it: a failure never leaves a partial file in place of a good one, and the temporary file is removed.
asio::awaitable<quorlet::Result<void>> replace_file(quorlet::services::afc::AfcClient& afc, std::string target,
                                                    std::vector<std::uint8_t> bytes);

// replace_file to "/Documents/" + the app's path in the app's container, reached over house_arrest.
asio::awaitable<quorlet::Result<void>> install_pairing_file(device_map::DeviceRoute route, SupportedApp app,
                                                            std::vector<std::uint8_t> bytes);

// ListSupportedApps: the slot is released as soon as the route is known; one FrontendEvent::SupportedApps.
asio::awaitable<void> list_supported_apps(std::shared_ptr<state::BackendState> state, std::string key, PairingMode mode,
                                          device_map::LockedSlot slot);

// InstallPairingFile on the locked slot, held to the end; one FrontendEvent::InstallResult.
asio::awaitable<void> handle_install_pairing_file(std::shared_ptr<state::BackendState> state, std::string key,
                                                  SupportedApp app, device_map::LockedSlot slot);

}  // namespace tallowick::backend::install
