// InstallationProxyClient: the device's installed-app service; here only its app lookup.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/provider.h"

namespace quorlet::services {

class InstallationProxyClient {
 public:
  static constexpr std::string_view service_name = "com.apple.mobile.installation_proxy";

  explicit InstallationProxyClient(DeviceConnection connection) : connection_(std::move(connection)) {}

  // Through lockdown: a session with the provider's pairing file, then StartService.
  static asio::awaitable<Result<InstallationProxyClient>> connect(std::shared_ptr<const DeviceProvider> provider);

  // The installed apps of one application type ("User", "System", ...): bundle id to the app's information, as
  // the device sent them.
  asio::awaitable<Result<platform::plist::Dictionary>> lookup(std::string application_type);

 private:
  DeviceConnection connection_;
};

}  // namespace quorlet::services
