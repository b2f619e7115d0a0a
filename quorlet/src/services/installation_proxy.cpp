/*
 * Asks the device's installation proxy which apps it has, with one plist request and one reply per
 * lookup over the connection that connect opened.
 */
#include "quorlet/services/installation_proxy.h"

#include "quorlet/services/device_service.h"

namespace quorlet::services {

asio::awaitable<Result<InstallationProxyClient>> InstallationProxyClient::connect(
    std::shared_ptr<const DeviceProvider> provider) {
  co_return co_await DeviceService::connect<InstallationProxyClient>(std::move(provider));
}

// The application type travels in the nested ClientOptions dictionary, not at the top level of the
// request.
asio::awaitable<Result<platform::plist::Dictionary>> InstallationProxyClient::lookup(std::string application_type) {
  platform::plist::Dictionary options;
  options.insert("ApplicationType", std::move(application_type));
  platform::plist::Dictionary request;
  request.insert("Command", "Lookup");
  request.insert("ClientOptions", std::move(options));
  if (auto sent = co_await connection_.send_plist(platform::plist::Value(std::move(request))); !sent) {
    co_return error_of(sent);
  }
  auto reply = co_await connection_.read_plist();
  if (!reply) co_return error_of(reply);
  platform::plist::Value* result = reply->find("LookupResult");
  // A missing LookupResult and one of another type are the same failure. The pointer leads into
  // the reply, which is a local, so the dictionary can be moved out.
  if (result == nullptr || !result->as_dict()) {
    co_return std::unexpected(DeviceError::unexpected_response("missing LookupResult dictionary in response"));
  }
  co_return std::move(*result->as_dict());
}

}  // namespace quorlet::services
