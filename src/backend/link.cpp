/*
 * Reads single values from a lockdown client that the caller has already opened, and combines four
 * of them into the device's information. The requests run one after another on that one client,
 * which is borrowed and must stay alive until the coroutine ends.
 */
#include "backend/link.h"

#include <fmt/format.h>

namespace tallowick::backend::link {

using quorlet::DeviceError;

asio::awaitable<quorlet::Result<std::string>> get_string(quorlet::services::LockdownClient& lockdown,
                                                         std::string key) {
  auto value = co_await lockdown.get_value(key, std::nullopt);
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (const auto* text = value->as_string()) co_return *text;
  // Reached when the request itself succeeded but the value has another type, such as a number or
  // a boolean.
  co_return std::unexpected(DeviceError::unexpected_response(fmt::format("{} not a string", key)));
}

asio::awaitable<quorlet::Result<DeviceInfo>> device_info(quorlet::services::LockdownClient& lockdown) {
  auto model = co_await get_string(lockdown, "ProductType");
  if (!model) co_return std::unexpected(std::move(model.error()));
  auto version = co_await get_string(lockdown, "ProductVersion");
  if (!version) co_return std::unexpected(std::move(version.error()));
  auto build = co_await get_string(lockdown, "BuildVersion");
  if (!build) co_return std::unexpected(std::move(build.error()));
  auto udid = co_await get_string(lockdown, "UniqueDeviceID");
  if (!udid) co_return std::unexpected(std::move(udid.error()));
  // Version "17.5" and build "21F79" become "17.5 (21F79)".
  co_return DeviceInfo{std::move(*model), fmt::format("{} ({})", *version, *build), std::move(*udid)};
}

}  // namespace tallowick::backend::link
