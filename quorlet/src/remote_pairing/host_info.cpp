#include "quorlet/remote_pairing/host_info.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "quorlet/openssl_handles.h"

namespace quorlet {

HostInfo HostInfo::make(std::string name, std::string model) {
  HostInfo info;
  info.name = std::move(name);
  info.model = std::move(model);
  if (RAND_bytes(info.alt_irk.data(), static_cast<int>(info.alt_irk.size())) != 1) {
    throw std::runtime_error("Error: system random source failed: " + openssl::take_error_text());
  }
  return info;
}

}  // namespace quorlet
