// Service frames as a device sends them: a 4-byte big-endian length, then a property list that may carry "Error".
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorlet/connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 4) {
    std::array<std::uint8_t, 4> prefix;
    std::copy_n(input.begin(), 4, prefix.begin());
    input = input.subspan(4);
    const auto length = quorlet::decode_service_length(prefix);
    if (!length || *length > input.size()) break;  // refused, or the stream ends inside the body
    const auto reply = quorlet::decode_service_body(input.first(*length));
    if (reply) (void)quorlet::encode_service_message(*reply);
    input = input.subspan(*length);
  }
  return 0;
}
