/*
 * Gives a command exclusive use of one device, finds or opens a route to it, and turns results
 * into events for the window. The slot that the lookup returns comes locked, and the route methods
 * work on such a slot. The device map's lock covers the lookup alone; the work on a device runs
 * under its slot's own lock.
 */
#include "backend/state.h"

#include <fmt/format.h>

#include "backend/error_text.h"
#include "backend/route.h"
#include "backend/route_cache.h"
#include "backend/tunnel.h"
#include "platform/log/bounded_text.h"
#include "platform/log/log.h"

namespace tallowick::backend::state {

namespace pa = platform::async;

BackendState::BackendState(settings::Settings settings, pa::UnboundedSender<FrontendEvent> events,
                           RepaintHandle repaint)
    : settings(std::move(settings)),
      host_identity(host_identity::generate()),
      frontend(std::move(events), std::move(repaint)) {}

// The slot is copied out and the map's lock released before the wait, so a long command on one
// device does not block lookups of others. The copy keeps the slot alive if its record leaves the
// map meanwhile.
asio::awaitable<std::optional<device_map::LockedSlot>> BackendState::device_slot(std::string key) {
  device_map::SharedSlot slot;
  {
    auto map = co_await devices.lock();
    auto found = map->find(key);
    if (found == map->end()) co_return std::nullopt;
    slot = found->second.slot;
  }
  auto guard = co_await slot->lock();
  co_return device_map::LockedSlot(std::move(slot), std::move(guard));
}

asio::awaitable<quorlet::Result<device_map::DeviceRoute>> BackendState::route(device_map::DeviceSlot& slot) const {
  return route_cache::route_of(settings.usbmuxd, settings.mdns_interfaces, slot);
}

asio::awaitable<quorlet::Result<device_map::DeviceRoute>> BackendState::tunnel_route(device_map::DeviceSlot& slot,
                                                                                     frontend::ProgressTo to) const {
  auto opened = co_await route(slot);
  if (!opened) co_return opened;
  // Any other kind of route is returned as it is. The pointer refers into `opened`, which must
  // outlive the copy made for the provider.
  const auto* multiplexer = std::get_if<device_map::DeviceRoute::Usbmuxd>(&opened->value);
  if (!multiplexer) co_return opened;
  frontend.send_progress(to, kOpeningTunnel);
  const auto provider = std::make_shared<const route::RouteProvider>(*multiplexer);
  // Without a pairing the lockdown session would fail with the multiplexer's bare answer; say what the user can do.
  if (auto record = co_await provider->get_pairing_file(); !record) {
    // A socket error or timeout says nothing about pairing, so it is passed on unchanged; any
    // other error becomes the pairing hint, and its own text goes only to the debug log.
    const auto kind = record.error().kind();
    if (kind == quorlet::DeviceErrorKind::Socket || kind == quorlet::DeviceErrorKind::Timeout)
      co_return error_of(record);
    LOG_DEBUG(kLogTarget, "no pairing for the tunnel's lockdown session: {}", error_text::of(record.error()));
    co_return std::unexpected(quorlet::DeviceError::unexpected_response(kTunnelNeedsLockdownPairing));
  }
  co_return co_await tunnel::open_tunnel(provider);
}

// Takes no lock itself: the caller holds the map's lock during the call.
void BackendState::send_devices(const device_map::DeviceMap& map) const {
  auto entries = device_map::sorted_entries(map);
  if (platform::log::enabled(platform::log::Level::Debug, kLogTarget)) {
    // A thousand devices and more, each key up to some 70 bytes: the line keeps to the bound of a log message.
    platform::log::BoundedText keys;
    for (const auto& entry : entries) {
      if (keys.full()) break;
      // The first entry is recognised by its address and gets no separator.
      keys += fmt::format("{}\"{}\"", &entry == entries.data() ? "" : ", ", entry.key);
    }
    LOG_DEBUG(kLogTarget, "devices: [{}]", std::move(keys).take());
  }
  frontend.send(FrontendEvent::Devices{std::move(entries)});
}

void BackendState::send_status(const std::string& key, StatusRow row, const quorlet::Result<bool>& value) const {
  frontend.send(FrontendEvent::DeviceStatus{key, row, error_text::text_result(value)});
}

void BackendState::send_install_result(const std::string& key, const SupportedApp& app,
                                       const quorlet::Result<void>& result) const {
  frontend.send(FrontendEvent::InstallResult{key, app, error_text::text_result(result)});
}

}  // namespace tallowick::backend::state
