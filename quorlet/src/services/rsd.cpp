/*
 * Performs the RSD handshake over remote XPC and turns the device's answer into a table of
 * services with their ports. create runs the conversation under a time limit, and converse opens
 * the channels, sends one handshake object and hands the reply to from_answer. The parsing is
 * strict about the handshake's own fields but lenient about single services: an unreadable entry
 * is logged and left out. Callers then look services up by name with service.
 */
#include "quorlet/services/rsd.h"

#include <uuid/uuid.h>

#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "quorlet/xpc/xpc.h"

namespace quorlet::services {
namespace {

constexpr std::string_view kLogTarget = "quorlet::services::rsd";

// Entitlement and a valid port are required, and without them the entry is dropped. Everything
// under Properties is optional and leaves the defaults set below.
std::optional<RsdService> read_service(const platform::plist::Value& entry) {
  const auto* dict = entry.as_dict();
  if (dict == nullptr) {
    LOG_WARN(kLogTarget, "Service is not a dictionary!");
    return std::nullopt;
  }
  const auto* entitlement = dict->find("Entitlement");
  if (entitlement == nullptr || entitlement->as_string() == nullptr) {
    LOG_WARN(kLogTarget, "Service did not contain entitlement string");
    return std::nullopt;
  }
  const auto* port_text = dict->find("Port");
  // The port is expected as text, not as a number. A missing, non-string or unparsable value ends
  // in the same branch.
  const auto port = port_text != nullptr && port_text->as_string() != nullptr ? parse_rsd_port(*port_text->as_string())
                                                                              : std::nullopt;
  if (!port) {
    LOG_WARN(kLogTarget, "Service did not contain port string");
    return std::nullopt;
  }
  RsdService service{*entitlement->as_string(), *port, false, std::nullopt, std::nullopt};
  const auto* properties_value = dict->find("Properties");
  const auto* properties = properties_value != nullptr ? properties_value->as_dict() : nullptr;
  if (properties == nullptr) return service;
  if (const auto* uses = properties->find("UsesRemoteXPC"); uses != nullptr && uses->as_bool() != nullptr)
    service.uses_remote_xpc = *uses->as_bool();
  if (const auto* features = properties->find("Features"); features != nullptr && features->as_array() != nullptr) {
    // Created before the loop, so that an empty Features array gives an empty list, distinct from
    // no list at all. Items that are not strings are skipped.
    service.features.emplace();
    for (const auto& item : *features->as_array())
      if (const auto* text = item.as_string()) service.features->push_back(*text);
  }
  if (const auto* version = properties->find("ServiceVersion"); version != nullptr)
    service.service_version = version->as_i64();
  return service;
}

// uuid_t is a plain array of 16 bytes, which is copied over because arrays cannot be assigned or
// returned.
xpc::XPCUuid random_uuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  xpc::XPCUuid out;
  std::copy(std::begin(raw), std::end(raw), out.begin());
  return out;
}

// The channels must be open before the handshake object is sent, and the first object received
// afterwards is taken as the answer.
asio::awaitable<Result<RsdHandshake>> converse(DeviceSocketPtr socket) {
  auto client = co_await xpc::RemoteXpcClient::create(std::move(socket));
  if (!client) co_return error_of(client);
  if (auto r = co_await client->open_channels(); !r) co_return error_of(r);
  auto request = rsd_handshake_request(random_uuid());
  if (auto r = co_await client->send_object(std::move(request), false); !r) co_return error_of(r);
  auto answer = co_await client->recv();
  if (!answer) co_return error_of(answer);
  co_return RsdHandshake::from_answer(*answer);
}

}  // namespace

// Accepts decimal digits with one optional leading plus: "+443" gives 443, while "", "+" and "-1"
// give nothing.
std::optional<std::uint16_t> parse_rsd_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 65535 * 10 + 9 = 655359 and cannot overflow
    // 32 bits however long the text is. "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

xpc::XPCObject rsd_handshake_request(const xpc::XPCUuid& uuid) {
  using xpc::XPCDictionary;
  using xpc::XPCObject;
  // The integers are spelled as std::uint64_t on purpose: shifting a plain int by 56 would be
  // undefined. The flags value is 2^56 + 6, or 0x0100000000000006. The Services dictionary is sent
  // empty.
  return XPCDictionary{
      {"MessageType", "Handshake"},
      {"MessagingProtocolVersion", std::uint64_t{7}},
      {"UUID", uuid},
      {"Properties",
       XPCDictionary{{"RemoteXPCVersionFlags", (std::uint64_t{1} << 56) + 6}, {"SensitivePropertiesVisible", true}}},
      {"Services", XPCDictionary{}},
  };
}

Result<RsdHandshake> RsdHandshake::from_answer(const platform::plist::Value& answer) {
  const auto* dict = answer.as_dict();
  const auto* services_value = dict != nullptr ? dict->find("Services") : nullptr;
  // Also covers an answer that is not a dictionary, as services_value is then null. Past this
  // point dict is known to be non-null, and the lookups below rely on that.
  if (services_value == nullptr || services_value->as_dict() == nullptr)
    return std::unexpected(DeviceError::unexpected_response("missing Services dictionary in RSD handshake"));
  RsdHandshake handshake;
  // A service that cannot be read is skipped and does not fail the handshake, so a later lookup of
  // its name reports service_not_found.
  for (const auto& [name, entry] : *services_value->as_dict())
    if (auto service = read_service(entry)) handshake.services.insert_or_assign(name, std::move(*service));

  const auto* version = dict->find("MessagingProtocolVersion");
  if (version == nullptr || !version->as_i64())
    return std::unexpected(DeviceError::unexpected_response("missing MessagingProtocolVersion in RSD handshake"));
  handshake.messaging_protocol_version = static_cast<std::uint64_t>(*version->as_i64());
  const auto* uuid = dict->find("UUID");
  if (uuid == nullptr || uuid->as_string() == nullptr)
    return std::unexpected(DeviceError::unexpected_response("missing UUID in RSD handshake"));
  handshake.uuid = *uuid->as_string();
  const auto* properties = dict->find("Properties");
  if (properties == nullptr || properties->as_dict() == nullptr)
    return std::unexpected(DeviceError::unexpected_response("missing Properties dictionary in RSD handshake"));
  for (const auto& [key, value] : *properties->as_dict()) handshake.properties.insert_or_assign(key, value);
  return handshake;
}

asio::awaitable<Result<RsdHandshake>> RsdHandshake::create(DeviceSocketPtr socket) {
  // The limit covers the whole conversation, from opening the client to parsing the answer, and
  // not each step separately.
  co_return co_await platform::async::with_timeout(kRsdHandshakeTimeout, converse(std::move(socket)),
                                                   DeviceError::timeout());
}

// Returns a copy, so the result stays valid after the handshake object is gone.
Result<RsdService> RsdHandshake::service(std::string_view name) const {
  const auto found = services.find(std::string(name));
  if (found == services.end()) return std::unexpected(DeviceError::service_not_found());
  return found->second;
}

}  // namespace quorlet::services
