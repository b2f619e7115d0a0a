/*
 * Builds routes to multiplexer devices and opens services over whichever kind of route a command
 * has. A multiplexer route goes through a provider that can fall back on a held pairing file; a
 * tunnel route connects to ports inside the tunnel. The small readers at the end open a lockdown
 * client, ask for one value or a few, and report a value of the wrong type as an error. Socket
 * failures on a tunnel are recorded in the route so that its cached copy can be recognised as
 * broken.
 */
#include "backend/route.h"

#include <fmt/format.h>

#include "backend/error_text.h"
#include "backend/host_label.h"
#include "platform/log/log.h"
#include "quorlet/tcp/tcp.h"

namespace tallowick::backend::route {

using quorlet::DeviceError;
using quorlet::services::LockdownClient;

quorlet::Result<device_map::DeviceRoute> usbmuxd_route(const quorlet::Result<quorlet::usbmuxd::UsbmuxdAddr>& addr,
                                                       const quorlet::usbmuxd::UsbmuxdDevice& device) {
  if (!addr) return std::unexpected(addr.error());
  // Every connection kind other than USB counts as network, which later makes lockdown open a
  // session even when none was asked for.
  bool network = !std::holds_alternative<quorlet::usbmuxd::ConnectionType::Usb>(device.connection_type.kind);
  quorlet::UsbmuxdProvider provider(*addr, device.device_id, device.udid, device.device_id, host_label());
  return device_map::DeviceRoute{device_map::DeviceRoute::Usbmuxd{std::move(provider), network, std::nullopt}};
}

namespace {

asio::awaitable<quorlet::Result<quorlet::PairingFile>> stored_or_held(
    asio::awaitable<quorlet::Result<quorlet::PairingFile>> stored_record, std::optional<quorlet::PairingFile> held) {
  auto stored = co_await std::move(stored_record);
  // The stored record wins when it can be read. With no held file to offer, the original error is
  // returned, so the caller learns why the record was unavailable.
  if (stored || !held) co_return stored;
  LOG_DEBUG(kLogTarget, "using the held pairing file: {}", error_text::of(stored.error()));
  co_return std::move(*held);
}

}  // namespace

asio::awaitable<quorlet::Result<quorlet::PairingFile>> RouteProvider::get_pairing_file() const {
  // The held file is copied into the coroutine, which can then move it out without changing the
  // route.
  return stored_or_held(route_.provider.get_pairing_file(), route_.held_pairing_file);
}

void note_failure(const device_map::DeviceRoute& route, const DeviceError& error) {
  const auto* tunnel = std::get_if<device_map::DeviceRoute::Tunnel>(&route.value);
  if (!tunnel || error.kind() != quorlet::DeviceErrorKind::Socket) return;
  // The flag is reached through a pointer, so copies of a route share it: a failure seen by a
  // command's copy shows in the slot's copy too. exchange returns the previous value, so only the
  // first failure is logged.
  if (!tunnel->broken->exchange(true)) {
    LOG_DEBUG(kLogTarget, "the tunnel to the device failed: {}", error_text::of(error));
  }
}

asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_tunnel_service(device_map::DeviceRoute route) {
  const auto* tunnel = std::get_if<device_map::DeviceRoute::Tunnel>(&route.value);
  // The service is looked up in the tunnel's own service table, so a multiplexer route is answered
  // with "service not found" straight away.
  if (!tunnel) co_return std::unexpected(DeviceError::service_not_found());
  auto service = tunnel->rsd.service(kUntrustedTunnelService);
  if (!service) co_return error_of(service);
  auto socket = co_await quorlet::tcp::connect_stream(tunnel->adapter, service->port);
  // Noted here because this function sees the connection fail; the error still goes back to the
  // caller unchanged.
  if (!socket) note_failure(route, socket.error());
  co_return socket;
}

asio::awaitable<quorlet::Result<LockdownClient>> lockdown(device_map::DeviceRoute route, bool session) {
  if (std::holds_alternative<device_map::DeviceRoute::Tunnel>(route.value)) {
    co_return co_await connect_service<LockdownClient>(std::move(route));
  }
  const auto& usbmuxd = std::get<device_map::DeviceRoute::Usbmuxd>(route.value);
  auto provider = std::make_shared<RouteProvider>(usbmuxd);
  // The session argument has no effect on a tunnel route, handled above, or on a network route,
  // which gets a session regardless. A plain connection results only for USB with session false.
  if (session || usbmuxd.network) co_return co_await LockdownClient::connect_session(std::move(provider));
  co_return co_await LockdownClient::connect(std::move(provider));
}

asio::awaitable<quorlet::Result<quorlet::services::ImageMounterClient>> image_mounter(device_map::DeviceRoute route) {
  co_return co_await connect_service<quorlet::services::ImageMounterClient>(std::move(route));
}

asio::awaitable<quorlet::Result<bool>> developer_mode(device_map::DeviceRoute route) {
  auto client = co_await lockdown(std::move(route), true);
  if (!client) co_return error_of(client);
  auto value = co_await client->get_value("DeveloperModeStatus", "com.apple.security.mac.amfi");
  if (!value) co_return error_of(value);
  // A value of another type is an error and not "off", so the caller can tell an unknown state
  // from a disabled one.
  if (const bool* on = value->as_bool()) co_return *on;
  co_return std::unexpected(DeviceError::unexpected_response("DeveloperModeStatus not a boolean"));
}

asio::awaitable<quorlet::Result<void>> enable_wifi_debugging(device_map::DeviceRoute route) {
  auto client = co_await lockdown(std::move(route), true);
  if (!client) co_return error_of(client);
  co_return co_await client->set_value("EnableWifiDebugging", platform::plist::Value(true),
                                       "com.apple.mobile.wireless_lockdown");
}

asio::awaitable<quorlet::Result<std::string>> get_string(quorlet::services::LockdownClient& lockdown, std::string key) {
  auto value = co_await lockdown.get_value(key, std::nullopt);
  if (!value) co_return error_of(value);
  // Text from the device passes through shown_text before it goes any further, and that covers
  // each field of device_info below.
  if (const auto* text = value->as_string()) co_return device_map::shown_text(*text);
  co_return std::unexpected(DeviceError::unexpected_response(fmt::format("{} not a string", key)));
}

asio::awaitable<quorlet::Result<DeviceInfo>> device_info(quorlet::services::LockdownClient& lockdown) {
  auto model = co_await get_string(lockdown, "ProductType");
  if (!model) co_return error_of(model);
  auto version = co_await get_string(lockdown, "ProductVersion");
  if (!version) co_return error_of(version);
  auto build = co_await get_string(lockdown, "BuildVersion");
  if (!build) co_return error_of(build);
  auto udid = co_await get_string(lockdown, "UniqueDeviceID");
  if (!udid) co_return error_of(udid);
  co_return DeviceInfo{std::move(*model), fmt::format("{} ({})", *version, *build), std::move(*udid)};
}

}  // namespace tallowick::backend::route
