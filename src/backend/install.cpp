/*
 * Lists the apps on a device that take a pairing file, and writes the slot's file into a chosen
 * one. Listing matches the display names of installed apps against a table for the pairing mode,
 * and the matching row gives the path inside the app's Documents folder. Delivery turns the held
 * file into bytes, opens a route, reaches the app's folder through house arrest and swaps the file
 * in under a temporary name. Both handlers answer through the frontend on success and on failure.
 * Listing gives up the slot's lock once it has a route; delivery keeps it to the end.
 */
#include "backend/install.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "backend/error_text.h"
#include "backend/pairing.h"
#include "backend/route.h"
#include "backend/state.h"
#include "backend/tunnel.h"
#include "platform/log/log.h"
#include "quorlet/services/afc/file.h"
#include "quorlet/services/house_arrest.h"
#include "quorlet/services/installation_proxy.h"

namespace tallowick::backend::install {

using quorlet::DeviceError;
using quorlet::services::afc::AfcClient;
using quorlet::services::afc::AfcOpenMode;
using state::BackendState;

namespace {

// The name is compared whole and case-sensitively with the listed name; the path is relative to
// the app's /Documents/ and may itself contain folders.
struct AppRow {
  std::string_view name;
  std::string_view path;
};

// The Hollowquay row shows a nested path: it ends up as
// /Documents/Marrowby/Documents/QRTPairingFile.mobiledevicepairing, so the inner folders have to
// exist in that app already, since nothing here creates them.
constexpr std::array<AppRow, 11> kLockdownAppTable{{
    {"Brackwater", "pairingFile.plist"},
    {"Fennick", "pairingFile.plist"},
    {"GorseDebug", "pairingFile.plist"},
    {"GorseDebug (Sideloaded)", "pairingFile.plist"},
    {"GorseStore", "pairingFile.plist"},
    {"Hollowquay", "Marrowby/Documents/QRTPairingFile.mobiledevicepairing"},
    {"Marrowby", "QRTPairingFile.mobiledevicepairing"},
    {"Ombrel", "pairingFile.plist"},
    {"Pelorin", "pairingFile.plist"},
    {"Scrivant", "pairingFile.plist"},
    {"Tivane", "pairingFile.plist"},
}};

// Not a superset of the lockdown table: an app missing here is left out of the list in the remote
// modes. GorseDebug has a row only for its sideloaded name, so the store build is not offered a
// remote-pairing file.
constexpr std::array<AppRow, 10> kRemoteAppTable{{
    {"Corvell", "pairingFile.plist"},
    {"GorseDebug (Sideloaded)", "pairingFile.plist"},
    {"Hollowquay", "Marrowby/Documents/QRTPairingFile.mobiledevicepairing"},
    {"Lumefold", "rpPairingFile.plist"},
    {"Marrowby", "QRTPairingFile.mobiledevicepairing"},
    {"Ombrel", "pairingFile.plist"},
    {"Pelorin", "pairingFile.plist"},
    {"PrennDebug", "pairingFile.plist"},
    {"Scrivant", "pairingFile.plist"},
    {"Tivane", "pairingFile.plist"},
}};

// The store build of GorseDebug; any other bundle with that name is a sideloaded copy, which reads its file
// from the same place but is listed under its own name.
constexpr std::string_view kGorseDebug = "GorseDebug";
constexpr std::string_view kGorseDebugBundle = "com.gorse.kt";
constexpr std::string_view kGorseDebugSideloaded = "GorseDebug (Sideloaded)";

// Added to the whole target path, so the temporary file lies in the same folder as the target:
// /Documents/pairingFile.plist is first written as /Documents/pairingFile.plist.tmp.
constexpr std::string_view kTemporarySuffix = ".tmp";

// Installs listed under one name beyond this many are left out. A device holds a few at most (sideloaded builds of
// one app), but its lookup reply could name millions, each kept here, sent to the window and drawn on every frame.
constexpr std::size_t kMaxAppsOfOneName = 16;

// Best effort: the failure that brought us here is the one reported.
asio::awaitable<void> remove_temporary(AfcClient& afc, std::string path) {
  auto removed = co_await afc.remove_path(path);
  if (!removed)
    LOG_DEBUG(state::kLogTarget, "temporary file {} not removed: {}", path, error_text::of(removed.error()));
}

}  // namespace

std::optional<std::string_view> target_path(bool remote, std::string_view name) {
  // Generic because the two tables differ in length and so in type. The view it returns points
  // into a string literal and stays valid after the call.
  auto find = [&](const auto& table) -> std::optional<std::string_view> {
    for (const auto& row : table) {
      if (row.name == name) return row.path;
    }
    return std::nullopt;
  };
  return remote ? find(kRemoteAppTable) : find(kLockdownAppTable);
}

// Any mode other than Lockdown uses the remote table. The result is sorted by name, and installs
// that share a name keep the order in which the lookup gave them.
std::vector<SupportedApp> supported_apps_of(const platform::plist::Dictionary& lookup, PairingMode mode) {
  const bool remote = mode != PairingMode::Lockdown;
  std::vector<SupportedApp> apps;
  std::map<std::string, std::size_t, std::less<>> of_name;  // at most one key per table row
  for (const auto& [bundle_id, info] : lookup) {
    const auto* fields = info.as_dict();
    const auto* display_name = fields ? fields->find("CFBundleDisplayName") : nullptr;
    const auto* name = display_name ? display_name->as_string() : nullptr;
    // An entry that is not a dictionary, or whose display name is absent or not a string, is
    // passed over without failing the whole list.
    if (!name) continue;
    // The renaming comes before the table search, so the two builds can be told apart there:
    // "GorseDebug" under a foreign bundle id is searched as "GorseDebug (Sideloaded)".
    std::string listed =
        *name == kGorseDebug && bundle_id != kGorseDebugBundle ? std::string(kGorseDebugSideloaded) : *name;
    auto path = target_path(remote, listed);
    if (!path) continue;
    // Counted after the table search, so names the device makes up cannot grow the map. The count
    // goes on past the limit: with 20 installs of one name, 16 are kept and the warning below
    // reports 20.
    if (++of_name[listed] > kMaxAppsOfOneName) continue;
    apps.push_back({std::move(listed), bundle_id, std::string(*path)});
  }
  for (const auto& [name, count] : of_name) {
    if (count > kMaxAppsOfOneName)
      LOG_WARN(state::kLogTarget, "the device lists {} apps named {}: only {} are shown", count, name,
               kMaxAppsOfOneName);
  }
  // std::string compares its characters as unsigned bytes.
  std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return apps;
}

asio::awaitable<quorlet::Result<std::vector<SupportedApp>>> supported_apps(device_map::DeviceRoute route,
                                                                           PairingMode mode) {
  auto client = co_await route::connect_service<quorlet::services::InstallationProxyClient>(std::move(route));
  if (!client) co_return error_of(client);
  auto lookup = co_await client->lookup("User");
  if (!lookup) co_return error_of(lookup);
  co_return supported_apps_of(*lookup, mode);
}

// Until the rename, the target keeps whatever it held, so a transfer that breaks off does not
// leave a half-written file under the name the app reads. The client is borrowed and must outlive
// the coroutine.
asio::awaitable<quorlet::Result<void>> replace_file(AfcClient& afc, std::string target,
                                                    std::vector<std::uint8_t> bytes) {
  const std::string temporary = target + std::string(kTemporarySuffix);
  // Truncating matters when an earlier attempt left a longer temporary file behind: its tail would
  // otherwise follow the new bytes.
  auto file = co_await afc.open(temporary, AfcOpenMode::ReadWriteCreateTruncate);
  if (!file) co_return error_of(file);
  if (auto written = co_await (*file)->write_entire(std::move(bytes)); !written) {
    // When even this fails, dropping the descriptor reports it.
    if (auto closed = co_await (*file)->close(); !closed) {
      LOG_DEBUG(state::kLogTarget, "temporary file {} not closed: {}", temporary, error_text::of(closed.error()));
    }
    co_await remove_temporary(afc, temporary);
    co_return written;
  }
  // A failed close counts as a failed write, and the file is not renamed into place.
  if (auto closed = co_await (*file)->close(); !closed) {
    co_await remove_temporary(afc, temporary);
    co_return closed;
  }
  if (auto renamed = co_await afc.rename_path(temporary, target); !renamed) {
    co_await remove_temporary(afc, temporary);
    co_return renamed;
  }
  co_return quorlet::Result<void>{};
}

asio::awaitable<quorlet::Result<void>> install_pairing_file(device_map::DeviceRoute route, SupportedApp app,
                                                            std::vector<std::uint8_t> bytes) {
  using quorlet::services::HouseArrestClient;
  auto house_arrest = co_await route::connect_service<HouseArrestClient>(std::move(route));
  if (!house_arrest) co_return error_of(house_arrest);
  // The house arrest client is used up here: its connection becomes the file client for the app's
  // Documents. That client lives in this coroutine's frame, which outlasts the replace_file call
  // that borrows it.
  auto vended = co_await HouseArrestClient::vend_documents(std::move(*house_arrest), app.bundle_id);
  if (!vended) co_return error_of(vended);
  std::string target = "/Documents/" + app.path;
  co_return co_await replace_file(*vended, std::move(target), std::move(bytes));
}

asio::awaitable<void> list_supported_apps(std::shared_ptr<BackendState> state, std::string key, PairingMode mode,
                                          device_map::LockedSlot slot) {
  auto route = co_await state->route(*slot);
  // The lock covers opening or reusing the slot's route. The listing then runs on its own copy, so
  // other commands for the device need not wait for it.
  slot.unlock();
  if (!route) {
    state->frontend.send(FrontendEvent::SupportedApps{std::move(key), error_text::text_error(route)});
    co_return;
  }
  auto listed = co_await tunnel::on_route_thread(*route, supported_apps(*route, mode));
  if (!listed) {
    // A socket error marks the tunnel as broken, so that a later command does not reuse it from
    // the slot; on a multiplexer route this does nothing.
    route::note_failure(*route, listed.error());
    state->frontend.send(FrontendEvent::SupportedApps{std::move(key), error_text::text_error(listed)});
    co_return;
  }
  // Moved out of the result here rather than through text_result: GCC 12 then sees the list as initialised.
  state->frontend.send(FrontendEvent::SupportedApps{std::move(key), std::move(*listed)});
}

namespace {

// A remote-pairing file goes in through the device's tunnel, which closes when the command ends.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> delivery_route(const BackendState& state,
                                                                         device_map::DeviceSlot& slot,
                                                                         std::string key) {
  if (std::holds_alternative<device_map::HeldPairingFile::Remote>(slot.pairing_file.value)) {
    // A statement of its own: GCC 12 frees an aggregate made inside a co_await expression twice.
    frontend::ProgressTo to{std::move(key)};
    co_return co_await state.tunnel_route(slot, std::move(to));
  }
  co_return co_await state.route(slot);
}

}  // namespace

asio::awaitable<void> handle_install_pairing_file(std::shared_ptr<BackendState> state, std::string key,
                                                  SupportedApp app, device_map::LockedSlot slot) {
  if (slot->pairing_file.is_none()) {
    state->frontend.send(
        FrontendEvent::InstallResult{std::move(key), app, std::unexpected(std::string(pairing::kNoPairingFile))});
    co_return;
  }
  // Converted before any route is opened, so a file that cannot be written out as a plist fails
  // without contacting the device.
  auto bytes = slot->pairing_file.to_plist_bytes();
  if (!bytes) {
    state->send_install_result(key, app, error_of(bytes));
    co_return;
  }
  auto route = co_await delivery_route(*state, *slot, key);
  if (!route) {
    state->send_install_result(key, app, error_of(route));
    co_return;
  }
  // The bytes move into the task, while the app is copied because the result message needs it
  // afterwards.
  auto result = co_await tunnel::on_route_thread(*route, install_pairing_file(*route, app, std::move(*bytes)));
  if (!result) route::note_failure(*route, result.error());
  state->send_install_result(key, app, result);
}

}  // namespace tallowick::backend::install
