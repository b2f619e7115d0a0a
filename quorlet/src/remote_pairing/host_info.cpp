#include "quorlet/remote_pairing/host_info.h"

#include "quorlet/crypto.h"

namespace quorlet {

HostInfo HostInfo::make(std::string name, std::string model) {
  HostInfo info;
  info.name = std::move(name);
  info.model = std::move(model);
  crypto::random_bytes(info.alt_irk);
  return info;
}

}  // namespace quorlet
