// The framing of the packet transport's byte stream, fed in reads of varying sizes: packets come out whole, and
// nothing is read or written outside the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "velmoor/ip_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto version = data[0] & 1 ? velmoor::IpVersion::V6 : velmoor::IpVersion::V4;
  const std::size_t chunk = 1 + data[1] * 16u;
  data += 2;
  size -= 2;
  auto input = std::make_unique<velmoor::IpInput>(version);
  while (size > 0) {
    auto room = input->free_space();
    const std::size_t n = std::min({chunk, size, room.size()});
    if (n == 0) return 0;
    std::copy_n(data, n, room.begin());
    input->commit(n);
    data += n;
    size -= n;
    for (;;) {
      auto packet = input->next_packet();
      if (!packet) return 0;
      if (!*packet) break;
      if ((*packet)->payload.size() > velmoor::IpInput::kBufferSize) std::abort();
    }
  }
  return 0;
}
