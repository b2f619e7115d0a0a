/*
 * Opens the house arrest service and turns its connection into an AFC client for one app's
 * documents.
 */
#include "quorlet/services/house_arrest.h"

#include "quorlet/services/device_service.h"

namespace quorlet::services {

asio::awaitable<Result<HouseArrestClient>> HouseArrestClient::connect(std::shared_ptr<const DeviceProvider> provider) {
  co_return co_await DeviceService::connect<HouseArrestClient>(std::move(provider));
}

// Takes the client by value because the connection changes protocol: after one plist request and
// its reply the same socket carries AFC, so no further house arrest command may follow. On failure
// the connection is destroyed with the client.
asio::awaitable<Result<afc::AfcClient>> HouseArrestClient::vend_documents(HouseArrestClient client,
                                                                          std::string bundle_id) {
  platform::plist::Dictionary request;
  request.insert("Command", "VendDocuments");
  request.insert("Identifier", std::move(bundle_id));
  if (auto sent = co_await client.connection_.send_plist(platform::plist::Value(std::move(request))); !sent) {
    co_return error_of(sent);
  }
  // Only an "Error" in the reply matters; the framing's reader already turns it into a failure.
  if (auto reply = co_await client.connection_.read_plist(); !reply) co_return error_of(reply);
  co_return afc::AfcClient(std::move(client.connection_));
}

}  // namespace quorlet::services
