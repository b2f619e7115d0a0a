// Typed records of the multiplexer's device dictionaries, and their conversion into UsbmuxdDevice.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "quorlet/error.h"

namespace quorlet::usbmuxd {

struct UsbmuxdDevice;

struct DeviceProperties {
  std::string connection_type;
  std::optional<platform::plist::Data> network_address;
  std::string serial_number;
};

struct DeviceListEntry {
  std::uint32_t device_id = 0;
  DeviceProperties properties;

  // Maps one entry (or an "Attached" notice); the message names the missing or mistyped key.
  static std::expected<DeviceListEntry, std::string> from_dictionary(const platform::plist::Dictionary& dict);
};

struct ListDevicesResponse {
  std::vector<DeviceListEntry> device_list;

  static std::expected<ListDevicesResponse, std::string> from_dictionary(const platform::plist::Dictionary& dict);
};

}  // namespace quorlet::usbmuxd
