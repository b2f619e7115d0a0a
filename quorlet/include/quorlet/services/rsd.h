// The device's service table inside a tunnel, read from its RSD port over a short RemoteXPC conversation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/xpc/format.h"

namespace quorlet::services {

// A device that does not answer the handshake in this time fails it, so a silent device holds nobody forever.
inline constexpr std::chrono::seconds kRsdHandshakeTimeout{10};

struct RsdService {
  std::string entitlement;
  std::uint16_t port = 0;
  bool uses_remote_xpc = false;
  std::optional<std::vector<std::string>> features;
  std::optional<std::int64_t> service_version;

  friend bool operator==(const RsdService&, const RsdService&) = default;
};

struct RsdHandshake {
  std::unordered_map<std::string, RsdService> services;
  std::uint64_t messaging_protocol_version = 0;
  std::string uuid;
  std::map<std::string, platform::plist::Value> properties;

  // Sends the "Handshake" dictionary over RemoteXPC and reads the answer; the connection is closed either way.
  static asio::awaitable<Result<RsdHandshake>> create(DeviceSocketPtr socket);
  // Reads the device's answer; malformed service entries are left out with a warning.
  static Result<RsdHandshake> from_answer(const platform::plist::Value& answer);

  // The service by its exact name, or DeviceError::ServiceNotFound.
  Result<RsdService> service(std::string_view name) const;
};

// The host's "Handshake" dictionary with the given UUID.
xpc::XPCObject rsd_handshake_request(const xpc::XPCUuid& uuid);

// An optional "+" and decimal digits, at most 65535.
std::optional<std::uint16_t> parse_rsd_port(std::string_view text);

}  // namespace quorlet::services
