/*
 * Turns usbmuxd's property lists into typed device records in two stages. The from_dictionary
 * functions check that the needed keys are present with the right types and report trouble as
 * text. UsbmuxdDevice::from_entry then interprets the connection type and, for a network device,
 * decodes the raw socket address. The first stage fails a whole device list for one malformed
 * entry, while the second judges one device at a time and leaves its caller free to skip it.
 */
#include "quorlet/usbmuxd/des.h"

#include <array>

#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "platform/log/log.h"
#include "plist_record.h"
#include "quorlet/usbmuxd/usbmuxd.h"

namespace quorlet::usbmuxd {
namespace {

constexpr std::string_view kLogTarget = "quorlet::usbmuxd::des";

// Writes error only when the key is absent, so callers test the pointer and can share one string
// between lookups. The value's type is left for them to check.
const platform::plist::Value* require(const platform::plist::Dictionary& dict, std::string_view key,
                                      std::string& error) {
  const platform::plist::Value* value = dict.find(key);
  if (!value) error = record::missing_field(key);
  return value;
}

// An absent NetworkAddress is accepted here whatever the connection type, and network_type refuses
// it later if the device needs one. An address of the wrong type is an error even for a USB
// device.
std::expected<DeviceProperties, std::string> properties_from(const platform::plist::Value& value) {
  const platform::plist::Dictionary* dict = value.as_dict();
  if (!dict) return std::unexpected(record::invalid_type(value, "a dictionary"));
  std::string error;
  const platform::plist::Value* connection_type = require(*dict, "ConnectionType", error);
  if (!connection_type) return std::unexpected(error);
  auto type = record::as_string(*connection_type);
  if (!type) return error_of(type);

  std::optional<platform::plist::Data> network_address;
  if (const platform::plist::Value* address = dict->find("NetworkAddress")) {
    auto data = record::as_data(*address);
    if (!data) return error_of(data);
    network_address = std::move(*data);
  }

  const platform::plist::Value* serial = require(*dict, "SerialNumber", error);
  if (!serial) return std::unexpected(error);
  auto serial_number = record::as_string(*serial);
  if (!serial_number) return error_of(serial_number);
  return DeviceProperties{std::move(*type), std::move(network_address), std::move(*serial_number)};
}

std::unexpected<DeviceError> short_address(std::string_view warning, std::string_view text) {
  LOG_WARN(kLogTarget, "{}", warning);
  return std::unexpected(DeviceError::unexpected_response(std::string(text)));
}

// Reads the bytes as a raw socket address in one of two layouts: the family comes first, or a
// total length of 16 or 28 comes first and the family second. Family 2 is IPv4 and 23 is IPv6.
// Missing or short data is an error, but an unfamiliar family still yields a connection type,
// Unknown.
Result<ConnectionType> network_type(const std::optional<platform::plist::Data>& address) {
  if (!address) {
    LOG_WARN(kLogTarget, "Device is network attached, but has no network info");
    return std::unexpected(DeviceError::unexpected_response("network device missing NetworkAddress field"));
  }
  const platform::plist::Data& bytes = *address;
  // This minimum makes the reads of bytes 0 and 1 below valid before the family is known.
  if (bytes.size() < 8) {
    LOG_WARN(kLogTarget, "Device address bytes len < 8");
    return std::unexpected(DeviceError::unexpected_response("network address too short, expected at least 8 bytes"));
  }
  const auto ipv4 = [&]() -> Result<ConnectionType> {
    if (bytes.size() < 16)
      return short_address("IPv4 address is less than 16 bytes", "IPv4 network address too short, expected 16 bytes");
    // In an IPv4 socket address the port takes bytes 2 and 3 and the address bytes 4 to 7, in
    // network order. The bytes 7F 00 00 01 there give the loopback address.
    return ConnectionType{ConnectionType::Network{asio::ip::address_v4({bytes[4], bytes[5], bytes[6], bytes[7]})}};
  };
  const auto ipv6 = [&]() -> Result<ConnectionType> {
    if (bytes.size() < 28)
      return short_address("IPv6 address is less than 28 bytes", "IPv6 network address too short, expected 28 bytes");
    asio::ip::address_v6::bytes_type raw;
    // The sixteen address bytes follow the port and the flow information. The last four of the 28
    // bytes, the scope, are not kept.
    std::copy(bytes.begin() + 8, bytes.begin() + 24, raw.begin());
    return ConnectionType{ConnectionType::Network{asio::ip::address_v6(raw)}};
  };
  // The byte is shown as two hex digits, so family 30 becomes "Network 1E".
  const auto unknown = [](std::uint8_t byte) {
    return ConnectionType{ConnectionType::Unknown{fmt::format("Network {:02X}", byte)}};
  };

  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  if (b0 == 2) return ipv4();
  // The first byte was a length, so the family to test and to report is the second byte. The two
  // lengths differ from both family numbers, which lets the first byte alone pick the layout.
  if (b0 == 16) {
    if (b1 == 2) return ipv4();
    LOG_WARN(kLogTarget, "Expected IPv4 family ({:02X}) but got {:02X} for length 0x10", 2, b1);
    return unknown(b1);
  }
  if (b0 == 23) return ipv6();
  if (b0 == 28) {
    if (b1 == 23) return ipv6();
    LOG_WARN(kLogTarget, "Expected IPv6 family ({:02X}) but got {:02X} for length 0x1C", 23, b1);
    return unknown(b1);
  }
  LOG_WARN(kLogTarget, "Unknown IP address protocol: {:02X}", b0);
  return unknown(b0);
}

}  // namespace

// Reads list entries and Attached notices alike, since both carry these two keys at their top
// level. Other keys are ignored.
std::expected<DeviceListEntry, std::string> DeviceListEntry::from_dictionary(const platform::plist::Dictionary& dict) {
  std::string error;
  const platform::plist::Value* id = require(dict, "DeviceID", error);
  if (!id) return std::unexpected(error);
  auto device_id = record::as_u32(*id);
  if (!device_id) return error_of(device_id);
  const platform::plist::Value* props = require(dict, "Properties", error);
  if (!props) return std::unexpected(error);
  auto properties = properties_from(*props);
  if (!properties) return error_of(properties);
  return DeviceListEntry{*device_id, std::move(*properties)};
}

std::expected<ListDevicesResponse, std::string> ListDevicesResponse::from_dictionary(
    const platform::plist::Dictionary& dict) {
  std::string error;
  const platform::plist::Value* list = require(dict, "DeviceList", error);
  if (!list) return std::unexpected(error);
  const platform::plist::Array* entries = list->as_array();
  if (!entries) return std::unexpected(record::invalid_type(*list, "an array"));
  ListDevicesResponse response;
  response.device_list.reserve(entries->size());
  // All or nothing: if the second of three entries is malformed, the caller gets that error and
  // not the first entry.
  for (const platform::plist::Value& entry : *entries) {
    const platform::plist::Dictionary* entry_dict = entry.as_dict();
    if (!entry_dict) return std::unexpected(record::invalid_type(entry, "a dictionary"));
    auto mapped = DeviceListEntry::from_dictionary(*entry_dict);
    if (!mapped) return error_of(mapped);
    response.device_list.push_back(std::move(*mapped));
  }
  return response;
}

Result<UsbmuxdDevice> UsbmuxdDevice::from_entry(DeviceListEntry entry) {
  ConnectionType type;
  // A reference into entry, valid to the end because the return below moves out the serial number
  // and not this string.
  const std::string& kind = entry.properties.connection_type;
  if (kind == "USB") {
    type.kind = ConnectionType::Usb{};
  } else if (kind == "Network") {
    auto network = network_type(entry.properties.network_address);
    if (!network) return error_of(network);
    type = std::move(*network);
  } else {
    // An unfamiliar type is kept under its own name instead of refused, so the device still shows
    // up in lists.
    type.kind = ConnectionType::Unknown{kind};
  }
  LOG_DEBUG(kLogTarget, "Connection type: {}", type.debug());
  return UsbmuxdDevice{std::move(type), std::move(entry.properties.serial_number), entry.device_id};
}

}  // namespace quorlet::usbmuxd
