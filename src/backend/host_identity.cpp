#include "backend/host_identity.h"

#include "backend/backend.h"

namespace tallowick::backend::host_identity {

HostIdentity generate() {
  return HostIdentity{quorlet::HostInfo::make(host_label(), "Mac17,7"), quorlet::RpPairingFile::generate(host_label())};
}

}  // namespace tallowick::backend::host_identity
