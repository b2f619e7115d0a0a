#include "backend/host_identity.h"

#include "backend/backend.h"

namespace tallowick::backend::worker {

HostIdentity host_identity() {
  return HostIdentity{quorlet::HostInfo::make(host_label(), "Mac17,7"), quorlet::RpPairingFile::generate(host_label())};
}

}  // namespace tallowick::backend::worker
