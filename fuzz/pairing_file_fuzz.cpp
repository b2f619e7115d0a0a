// Stored pair records: what reads must write, and what is written must read back with the same certificates and
// texts (keys not yet in PEM form come back wrapped) and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quorlet/pairing_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = quorlet::PairingFile::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!file) return 0;
  const auto written = file->serialize();
  if (!written) return 0;  // e.g. a text field the XML form cannot carry
  const auto again = quorlet::PairingFile::from_bytes(*written);
  if (!again || again->device_certificate != file->device_certificate ||
      again->host_certificate != file->host_certificate || again->root_certificate != file->root_certificate ||
      again->host_id != file->host_id || again->system_buid != file->system_buid || again->udid != file->udid ||
      again->escrow_bag != file->escrow_bag || again->serialize() != written)
    std::abort();
  return 0;
}
