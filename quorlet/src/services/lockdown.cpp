/*
 * Speaks the lockdown protocol: plist requests and replies on one connection, which start_session
 * upgrades to TLS midway. connect and connect_rsd only open the connection, while connect_session
 * also fetches the pairing file and starts the session. start_service then yields a port and a TLS
 * flag, and connecting to that port is left to the caller. The replies are checked field by field,
 * so a malformed one becomes an error and not a default, except where a field is optional.
 */
#include "quorlet/services/lockdown.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "platform/log/log.h"
#include "quorlet/services/rsd_connect.h"

namespace quorlet::services {
namespace {

constexpr std::string_view kLogTarget = "quorlet::services::lockdown";

// The decimal form a device may give its major version: digits with an optional leading "+", 0 to 255.
std::optional<unsigned> parse_major(std::string_view text) {
  // std::from_chars accepts no leading plus, so one is removed here: "+17" gives 17, while "++17"
  // and "-4" are refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer refuses trailing characters such as "17b", and ec reports an empty
  // match or an overflow.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

}  // namespace

bool is_legacy_product_version(const platform::plist::Value& product_version) {
  const std::string* text = product_version.as_string();
  if (text == nullptr) return false;
  const std::string_view whole = *text;
  // Without a dot, find returns npos and substr keeps the whole text, so "4" and "4.3.5" both give
  // 4 and count as legacy, while "17.0" gives 17 and does not. Text that cannot be parsed counts
  // as not legacy.
  const auto major = parse_major(whole.substr(0, whole.find('.')));
  return major && *major < 5;
}

asio::awaitable<Result<platform::plist::Dictionary>> LockdownClient::exchange(platform::plist::Dictionary request) {
  co_return co_await connection_.request(platform::plist::Value(std::move(request)));
}

asio::awaitable<Result<LockdownClient>> LockdownClient::connect_rsd(velmoor::AdapterHandle adapter, RsdHandshake rsd) {
  auto connection =
      co_await connect_rsd_service(std::move(adapter), std::move(rsd), "com.apple.mobile.lockdown.remote.trusted");
  if (!connection) co_return error_of(connection);
  co_return LockdownClient(std::move(*connection));
}

asio::awaitable<Result<LockdownClient>> LockdownClient::connect(std::shared_ptr<const DeviceProvider> provider) {
  auto connection = co_await provider->connect(kLockdownPort);
  if (!connection) co_return error_of(connection);
  co_return LockdownClient(std::move(*connection));
}

// Returns a client only once its session is running under TLS; a failure at any step drops the
// client and its connection.
asio::awaitable<Result<LockdownClient>> LockdownClient::connect_session(
    std::shared_ptr<const DeviceProvider> provider) {
  auto client = co_await connect(provider);
  if (!client) co_return std::move(client);
  auto pairing_file = co_await provider->get_pairing_file();
  if (!pairing_file) co_return error_of(pairing_file);
  if (auto started = co_await client->start_session(std::move(*pairing_file)); !started) {
    co_return error_of(started);
  }
  co_return std::move(client);
}

asio::awaitable<Result<platform::plist::Value>> LockdownClient::get_value(std::optional<std::string> key,
                                                                          std::optional<std::string> domain) {
  platform::plist::Dictionary request;
  request.insert("Label", connection_.label);
  request.insert("Request", "GetValue");
  // An absent key or domain is left out of the request altogether, not sent as an empty string.
  if (key) request.insert("Key", std::move(*key));
  if (domain) request.insert("Domain", std::move(*domain));
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return error_of(reply);
  const platform::plist::Value* value = reply->find("Value");
  if (value == nullptr)
    co_return std::unexpected(DeviceError::unexpected_response("missing Value in GetValue response"));
  co_return *value;
}

asio::awaitable<Result<void>> LockdownClient::set_value(std::string key, platform::plist::Value value,
                                                        std::optional<std::string> domain) {
  platform::plist::Dictionary request;
  request.insert("Label", connection_.label);
  request.insert("Request", "SetValue");
  request.insert("Key", std::move(key));
  request.insert("Value", std::move(value));
  if (domain) request.insert("Domain", std::move(*domain));
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return error_of(reply);
  co_return Result<void>{};
}

// Order matters here. The version is asked first because the TLS upgrade needs the legacy flag,
// and the upgrade comes last because the StartSession exchange itself still runs on the connection
// as it was. Returns whether the device is legacy.
asio::awaitable<Result<bool>> LockdownClient::start_session(PairingFile pairing_file) {
  if (!connection_.socket) co_return std::unexpected(DeviceError::no_established_connection());

  // Only a readable answer can make the device legacy; any failure here is dropped and the session goes on.
  bool legacy = false;
  if (auto version = co_await get_value("ProductVersion", std::nullopt)) legacy = is_legacy_product_version(*version);

  platform::plist::Dictionary request;
  request.insert("Label", connection_.label);
  request.insert("Request", "StartSession");
  request.insert("HostID", pairing_file.host_id);
  request.insert("SystemBUID", pairing_file.system_buid);
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return error_of(reply);

  const platform::plist::Value* ssl = reply->find("EnableSessionSSL");
  if (ssl == nullptr || ssl->as_bool() == nullptr) {
    co_return std::unexpected(DeviceError::unexpected_response("missing EnableSessionSSL in StartSession response"));
  }
  // A session without TLS is refused, so a client whose start_session succeeded has an upgraded
  // connection.
  if (!*ssl->as_bool()) {
    co_return std::unexpected(DeviceError::unexpected_response("EnableSessionSSL is false in StartSession response"));
  }
  if (auto upgraded = co_await connection_.start_tls(std::move(pairing_file), legacy); !upgraded) {
    co_return error_of(upgraded);
  }
  // Stored only after the upgrade succeeded; DeviceService::start reads it through legacy() to set
  // up TLS on service connections in the same way.
  legacy_ = legacy;
  co_return legacy;
}

// After this, start_session finds no socket and answers with no_established_connection.
void LockdownClient::close() { connection_.socket.reset(); }

asio::awaitable<Result<StartedService>> LockdownClient::start_service(std::string service_name) {
  platform::plist::Dictionary request;
  request.insert("Request", "StartService");
  request.insert("Service", std::move(service_name));
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return error_of(reply);

  StartedService started;
  // The flag is optional: if it is missing or not a boolean, started.tls keeps its default.
  if (const platform::plist::Value* ssl = reply->find("EnableServiceSSL"); ssl && ssl->as_bool())
    started.tls = *ssl->as_bool();

  const platform::plist::Value* port = reply->find("Port");
  if (port == nullptr || !port->is_integer()) {
    LOG_ERROR(kLogTarget, "Response didn't contain an integer port");
    co_return std::unexpected(DeviceError::unexpected_response("missing Port in StartService response"));
  }
  // The integer check above lets a negative port such as -1 through; the unsigned conversion is
  // what catches it.
  const auto unsigned_port = port->as_u64();
  if (!unsigned_port) {
    LOG_ERROR(kLogTarget, "Port isn't an unsigned integer!");
    co_return std::unexpected(
        DeviceError::unexpected_response("Port is not an unsigned integer in StartService response"));
  }
  // Checked before the narrowing cast, which would otherwise wrap silently: 65537 would become
  // port 1.
  if (*unsigned_port > std::numeric_limits<std::uint16_t>::max()) {
    co_return std::unexpected(DeviceError::unexpected_response(
        fmt::format("Port {} is out of range in StartService response", *unsigned_port)));
  }
  started.port = static_cast<std::uint16_t>(*unsigned_port);
  co_return started;
}

}  // namespace quorlet::services
