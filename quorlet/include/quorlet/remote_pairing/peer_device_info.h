// The identity a peer returns in pair-setup, read from its OPACK device-info dictionary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/plist/value.h"
#include "quorlet/error.h"

namespace quorlet::remote_pairing {

struct PeerDeviceInfo {
  std::vector<std::uint8_t> alt_irk;  // "altIRK", exactly 16 bytes; never logged
  std::string account_id;             // "accountID"
  std::string model;                  // "model"
  std::string name;                   // "name"
  std::string udid;                   // "remotepairing_udid"

  // All five keys are required; other keys are ignored. Failures are UnexpectedResponse.
  static Result<PeerDeviceInfo> from_dictionary(const platform::plist::Dictionary& dictionary);

  friend bool operator==(const PeerDeviceInfo&, const PeerDeviceInfo&) = default;
};

}  // namespace quorlet::remote_pairing
