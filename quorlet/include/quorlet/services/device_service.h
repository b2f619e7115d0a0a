// DeviceService: the one way every lockdown-started service client is opened.
//
// A client names its lockdown service in `service_name` and is built from a DeviceConnection already connected
// to that service:
//   class ImageMounterClient {
//    public:
//     static constexpr std::string_view service_name = "com.apple.mobile.mobile_image_mounter";
//     explicit ImageMounterClient(DeviceConnection connection);
//   };
//   auto client = co_await DeviceService::connect<ImageMounterClient>(provider);
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/provider.h"
#include "quorlet/services/lockdown.h"

namespace quorlet::services {

template <class Client>
concept DeviceServiceClient = std::constructible_from<Client, DeviceConnection> && requires {
  { Client::service_name } -> std::convertible_to<std::string_view>;
};

struct DeviceService {
  // A service's connection and the lockdown client that started it, for a client that sets the service up while
  // lockdown stays open.
  struct Started {
    LockdownClient lockdown;
    DeviceConnection connection;
  };

  // Lockdown with a session made from the provider's pairing file, the device's UDID, "StartService", a new
  // connection to the service's port, and TLS on it when the device asks for it.
  static asio::awaitable<Result<Started>> start(std::shared_ptr<const DeviceProvider> provider,
                                                std::string service_name);

  // The same, with the lockdown connection closed before this returns.
  static asio::awaitable<Result<DeviceConnection>> connect_connection(std::shared_ptr<const DeviceProvider> provider,
                                                                      std::string service_name);

  template <DeviceServiceClient Client>
  static asio::awaitable<Result<Client>> connect(std::shared_ptr<const DeviceProvider> provider) {
    auto connection = co_await connect_connection(std::move(provider), std::string(Client::service_name));
    if (!connection) co_return error_of(connection);
    co_return Client(std::move(*connection));
  }
};

}  // namespace quorlet::services
