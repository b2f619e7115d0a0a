// The HTTP/2 client as RemoteXPC drives it, on whatever a device sends: its settings, both streams opened, a
// send larger than the default window (which waits for the device's window updates), then reading the root stream
// until the connection ends. The bytes arriving in pieces of the input's chosen size give the same DATA, the same
// answers written and the same end as the bytes arriving in reads as large as the client takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "http2_conversation.h"

using namespace fuzzing::http2;

// Input: one byte for the size of the device's reads, then what the device sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> device_bytes(data + 1, size - 1);
  const Run whole = run_with_pieces(device_bytes, kReadSize);
  const Run pieces = run_with_pieces(device_bytes, 1 + data[0] % 32);
  if (!(whole == pieces)) std::abort();
  return 0;
}
