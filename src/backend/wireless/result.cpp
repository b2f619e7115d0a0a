#include "backend/wireless/result.h"

#include "backend/device_map.h"

namespace tallowick::backend::wireless {

quorlet::Result<WirelessPairingResult> from_peer(const quorlet::remote_pairing::PeerDeviceInfo& peer,
                                                 quorlet::remote_pairing::RpPairingFile pairing_file) {
  if (!device_map::is_acceptable_udid(peer.udid))
    return std::unexpected(quorlet::DeviceError::unexpected_response("the device reported an unusable udid"));
  return WirelessPairingResult{peer.udid, peer.name, std::move(pairing_file)};
}

}  // namespace tallowick::backend::wireless
