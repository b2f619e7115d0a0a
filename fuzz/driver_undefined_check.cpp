// Undefined behaviour on purpose, for the test that the driver saves the input of a sanitizer's report: any input
// whose first byte is at least 32 shifts an int by that many bits. This file, replayed, is such an input.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  volatile int one = 1;
  return one << data[0];
}
