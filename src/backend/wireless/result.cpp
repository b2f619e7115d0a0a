/*
 * Turns what a paired device said about itself into a checked pairing result, and that result into
 * a record for the device map.
 */
#include "backend/wireless/result.h"

#include "backend/device_map.h"

namespace tallowick::backend::wireless {

quorlet::Result<WirelessPairingResult> from_peer(const quorlet::remote_pairing::PeerDeviceInfo& peer,
                                                 quorlet::remote_pairing::RpPairingFile pairing_file) {
  // Checked before anything is built, because the udid becomes part of the device's key.
  if (!device_map::is_acceptable_udid(peer.udid))
    return std::unexpected(quorlet::DeviceError::unexpected_response("the device reported an unusable udid"));
  return WirelessPairingResult{peer.udid, device_map::shown_text(peer.name), std::move(pairing_file)};
}

device_map::DeviceRecord device_record(const WirelessPairingResult& result, device_map::HeldPairingFile pairing_file) {
  // The prefix marks the pairing kind in the key: udid "abc" gives "rp:abc".
  DeviceEntry entry{"rp:" + result.udid, result.name, DeviceKind::RemotePaired};
  return device_map::DeviceRecord::create(
      std::move(entry), device_map::DeviceOrigin{device_map::DeviceOrigin::RemotePaired{result.pairing_file}},
      std::move(pairing_file));
}

}  // namespace tallowick::backend::wireless
