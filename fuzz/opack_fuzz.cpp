// OPACK payloads as a peer sends them: whatever decodes must re-encode to bytes that decode to the same value. The
// memory a decode may take follows the input's size, so a re-encoding shorter than the input (integers written at
// full width, say) may be refused for what its value takes; only that refusal is allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quorlet/remote_pairing/opack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlet::remote_pairing;
  const auto value = opack_decode(std::span<const std::uint8_t>(data, size));
  if (!value) return 0;
  const auto bytes = opack_encode(*value);
  const auto again = opack_decode(bytes);
  if (!again && bytes.size() < size && again.error() == "OPACK payload decodes to more memory than its size allows")
    return 0;
  if (!again) std::abort();
  // NaN reals compare unequal to themselves; the encoding is the fixed point instead.
  if (opack_encode(*again) != bytes) std::abort();
  return 0;
}
