// What a Wi-Fi pairing job hands to the backend when it succeeds: the device and the file that now pairs this
// computer with it.
#pragma once

#include <string>

#include "backend/device_map.h"
#include "quorlet/error.h"
#include "quorlet/remote_pairing/peer_device_info.h"
#include "quorlet/remote_pairing/rp_pairing_file.h"

namespace tallowick::backend::wireless {

struct WirelessPairingResult {
  std::string udid;  // the device's "remotepairing_udid"
  std::string name;  // the name the device gave in pair-setup
  quorlet::remote_pairing::RpPairingFile pairing_file;
};

// The result for the device that pair-setup identified. Its udid becomes a device key and a file name, so one
// that is not a plain UDID is refused.
quorlet::Result<WirelessPairingResult> from_peer(const quorlet::remote_pairing::PeerDeviceInfo& peer,
                                                 quorlet::remote_pairing::RpPairingFile pairing_file);

// The record of the paired device: "rp:" key of its udid, reached again through the result's file.
device_map::DeviceRecord device_record(const WirelessPairingResult& result, device_map::HeldPairingFile pairing_file);

}  // namespace tallowick::backend::wireless
