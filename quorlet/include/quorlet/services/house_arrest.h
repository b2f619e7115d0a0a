// HouseArrestClient: opens an app's container for file access; after "VendDocuments" its connection speaks AFC
// inside that app's Documents folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/provider.h"
#include "quorlet/services/afc/afc.h"

namespace quorlet::services {

class HouseArrestClient {
 public:
  static constexpr std::string_view service_name = "com.apple.mobile.house_arrest";

  explicit HouseArrestClient(DeviceConnection connection) : connection_(std::move(connection)) {}

  // Through lockdown: a session with the provider's pairing file, then StartService.
  static asio::awaitable<Result<HouseArrestClient>> connect(std::shared_ptr<const DeviceProvider> provider);

  // Asks for the app's Documents folder and hands the connection over to AFC. Consumes the client.
  static asio::awaitable<Result<afc::AfcClient>> vend_documents(HouseArrestClient client, std::string bundle_id);

 private:
  DeviceConnection connection_;
};

}  // namespace quorlet::services
