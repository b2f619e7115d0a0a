/*
 * Turns a peer's plist dictionary into a PeerDeviceInfo, or into an error that names the field at
 * fault.
 */
#include "quorlet/remote_pairing/peer_device_info.h"

#include <fmt/format.h>

namespace quorlet::remote_pairing {

Result<PeerDeviceInfo> PeerDeviceInfo::from_dictionary(const platform::plist::Dictionary& dictionary) {
  const auto* irk_value = dictionary.find("altIRK");
  // An absent key and a value of another type both leave a null pointer here, so both give the
  // same error.
  const auto* irk = irk_value ? irk_value->as_data() : nullptr;
  if (!irk) return std::unexpected(DeviceError::unexpected_response("missing data field `altIRK` in peer device info"));
  if (irk->size() != 16) {
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("invalid altIRK length in peer device info: expected 16 bytes, got {}", irk->size())));
  }
  PeerDeviceInfo info;
  info.alt_irk = *irk;
  // Pairs each wire key with the member it fills. The pointers aim into the local info, so the
  // table must not outlive this call. Empty strings are accepted.
  const std::pair<const char*, std::string*> strings[] = {{"accountID", &info.account_id},
                                                          {"model", &info.model},
                                                          {"name", &info.name},
                                                          {"remotepairing_udid", &info.udid}};
  for (const auto& [key, field] : strings) {
    const auto* value = dictionary.find(key);
    const auto* text = value ? value->as_string() : nullptr;
    if (!text)
      return std::unexpected(
          DeviceError::unexpected_response(fmt::format("missing string field `{}` in peer device info", key)));
    *field = *text;
  }
  return info;
}

}  // namespace quorlet::remote_pairing
