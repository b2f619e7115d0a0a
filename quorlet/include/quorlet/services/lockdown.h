// LockdownClient: the device's front-door service (port 62078). Reads and sets device values, proves a pairing
// and switches to TLS ("StartSession"), starts other services ("StartService") and makes new pairings ("Pair").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/connection.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"
#include "quorlet/provider.h"
#include "quorlet/services/rsd.h"
#include "velmoor/handle.h"

namespace quorlet::services {

inline constexpr std::uint16_t kLockdownPort = 62078;

// The port a started service listens on, and whether its connection must be upgraded to TLS.
struct StartedService {
  std::uint16_t port = 0;
  bool tls = false;
  friend bool operator==(const StartedService&, const StartedService&) = default;
};

class LockdownClient {
 public:
  // Asks the provider for a connection to lockdown.
  static asio::awaitable<Result<LockdownClient>> connect(std::shared_ptr<const DeviceProvider> provider);
  // The same, then a session made with the provider's pairing file: how every host request that needs a pairing
  // reaches lockdown.
  static asio::awaitable<Result<LockdownClient>> connect_session(std::shared_ptr<const DeviceProvider> provider);
  // Lockdown inside a tunnel: the RSD service "com.apple.mobile.lockdown.remote.trusted", checked in, no session.
  static asio::awaitable<Result<LockdownClient>> connect_rsd(velmoor::AdapterHandle adapter, RsdHandshake rsd);
  // Wraps a connection that already reaches lockdown.
  explicit LockdownClient(DeviceConnection connection) : connection_(std::move(connection)) {}

  // The reply's "Value"; "Key" and "Domain" are sent only when given.
  asio::awaitable<Result<platform::plist::Value>> get_value(std::optional<std::string> key,
                                                            std::optional<std::string> domain);
  asio::awaitable<Result<void>> set_value(std::string key, platform::plist::Value value,
                                          std::optional<std::string> domain);
  // Proves the pairing and switches the connection to TLS. Returns the legacy flag (device OS major below 5),
  // which later TLS upgrades of service connections to the same device receive.
  asio::awaitable<Result<bool>> start_session(PairingFile pairing_file);
  // The legacy flag of the session started on this connection; false before one is.
  bool legacy() const { return legacy_; }
  asio::awaitable<Result<StartedService>> start_service(std::string service_name);
  // Makes a new pairing over a connection without a session, asking again every second while the device's trust
  // dialog is open. The returned file has no UDID; the caller sets it.
  asio::awaitable<Result<PairingFile>> pair(std::string host_id, std::string system_buid,
                                            std::optional<std::string> host_name);
  // Ends the connection (and its session); every later request fails.
  void close();

 private:
  // Sends one request and reads its reply.
  asio::awaitable<Result<platform::plist::Dictionary>> exchange(platform::plist::Dictionary request);

  DeviceConnection connection_;
  bool legacy_ = false;
};

// The legacy flag for a "ProductVersion" value: true only for a major version (0 to 255, optional "+") below 5.
bool is_legacy_product_version(const platform::plist::Value& product_version);

}  // namespace quorlet::services
