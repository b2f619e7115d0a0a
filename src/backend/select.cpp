#include "backend/select.h"

#include "backend/ddi.h"
#include "backend/error_text.h"
#include "backend/route.h"
#include "backend/state.h"
#include "backend/tunnel.h"

namespace tallowick::backend::select {

using state::BackendState;

namespace {

// Devices the multiplexer lists get their information from the device-list refresh; the others get it here.
asio::awaitable<quorlet::Result<DeviceInfo>> device_info(device_map::DeviceRoute route) {
  auto lockdown = co_await route::lockdown(route, false);
  if (!lockdown) co_return error_of(lockdown);
  co_return co_await route::device_info(*lockdown);
}

// What the selection reads, and the mount it may make, through the command's own copy of the route.
asio::awaitable<void> read_through(std::shared_ptr<BackendState> state, std::string key, DeviceKind kind,
                                   device_map::DeviceRoute route) {
  // A broken tunnel is not reused by the next command.
  auto noted = [&route](auto result) {
    if (!result) route::note_failure(route, result.error());
    return result;
  };

  if (kind == DeviceKind::RemotePaired) {
    auto info = noted(co_await device_info(route));
    state->frontend.send(FrontendEvent::DeviceInfo{key, error_text::text_result(std::move(info))});
  }

  auto developer_mode = noted(co_await route::developer_mode(route));
  state->send_status(key, StatusRow::DeveloperMode, developer_mode);

  auto mounted = noted(co_await ddi::image_mounted(route));
  const bool need_mount = mounted && !*mounted;
  state->send_status(key, StatusRow::DeveloperImage, mounted);

  if (kind == DeviceKind::Usb) {
    auto enabled = noted(co_await route::enable_wifi_debugging(route));
    state->send_status(key, StatusRow::WirelessDebugging, enabled ? quorlet::Result<bool>(true) : error_of(enabled));
  }

  if (need_mount) {
    auto mount =
        co_await ddi::mount_developer_disk_image(route, state->settings.disk_image_folders, state->settings.tss_origin);
    state->frontend.send(FrontendEvent::DeviceStatus{
        key, StatusRow::DeveloperImage, mount ? TextResult<bool>(true) : TextResult<bool>(quorlet::error_of(mount))});
  }
}

}  // namespace

asio::awaitable<void> select_device(std::shared_ptr<BackendState> state, std::string key, device_map::LockedSlot slot) {
  const DeviceKind kind =
      std::holds_alternative<device_map::DeviceOrigin::RemotePaired>(slot->origin.value)
          ? DeviceKind::RemotePaired
          : device_map::usbmuxd_kind(std::get<device_map::DeviceOrigin::Usbmuxd>(slot->origin.value).device);
  auto opened = co_await state->route(*slot);
  if (!opened) {
    state->send_status(key, StatusRow::DeveloperMode, error_of(opened));
    co_return;
  }
  // Other commands for the device may run while this one reads it; it works on its own copy of the route.
  slot.unlock();
  const device_map::DeviceRoute route = std::move(*opened);
  co_await tunnel::on_route_thread(route, read_through(state, std::move(key), kind, route));
}

}  // namespace tallowick::backend::select
