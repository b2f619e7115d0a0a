// How this computer presents itself when it offers itself for Wi-Fi pairing; one per run.
#pragma once

#include "quorlet/remote_pairing/host_info.h"
#include "quorlet/remote_pairing/rp_pairing_file.h"

namespace tallowick::backend::host_identity {

struct HostIdentity {
  quorlet::remote_pairing::HostInfo info;
  quorlet::remote_pairing::RpPairingFile pairing_file;
};

// A fresh identity named after the host label: new key pair, new identity-resolving key.
HostIdentity generate();

}  // namespace tallowick::backend::host_identity
