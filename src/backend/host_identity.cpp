/*
 * Pairs new host info with a newly generated pairing file.
 */
#include "backend/host_identity.h"

#include "backend/host_label.h"

namespace tallowick::backend::host_identity {

HostIdentity generate() {
  // Both calls return the same label, fixed once per process.
  return HostIdentity{quorlet::remote_pairing::HostInfo::make(host_label(), "Mac17,7"),
                      quorlet::remote_pairing::RpPairingFile::generate(host_label())};
}

}  // namespace tallowick::backend::host_identity
