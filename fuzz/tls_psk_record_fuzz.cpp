// Records and handshake flights as a device sends them over a Wi-Fi tunnel: message splitting and record opening
// under both suites.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorlet/remote_pairing/tls_psk.h"

using namespace quorlet::remote_pairing;

namespace {
const TlsPskKeys& keys(bool sha384) {
  static const TlsPskKeys sha1_keys = tls_key_expansion(TlsBytes(48, 1), TlsBytes(32, 2), TlsBytes(32, 3), false);
  static const TlsPskKeys sha384_keys = tls_key_expansion(TlsBytes(48, 1), TlsBytes(32, 2), TlsBytes(32, 3), true);
  return sha384 ? sha384_keys : sha1_keys;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  for (const auto& message : split_handshake_messages(input)) (void)message.type;
  for (bool sha384 : {false, true}) {
    if (auto opened = tls_record_decrypt(keys(sha384), true, 1, tls_content::kApplicationData, input); !opened)
      (void)opened.error().debug();
  }
  return 0;
}
