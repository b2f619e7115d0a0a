// The "DevicePublicKey" a device reports, as the pairing certificates read it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorlet/pairing_certificates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One host key for the whole run: generating one per input would drown the parsing in key generation.
  static quorlet::openssl::EvpPkeyPtr host_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  (void)quorlet::generate_pairing_certificates(std::span(data, size), host_key.get());
  return 0;
}
