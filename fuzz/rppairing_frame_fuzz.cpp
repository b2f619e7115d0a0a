// Control-channel frames as a device sends them: an 11-byte header, then that many bytes of JSON. Whatever
// decodes, sent back inside a plain envelope, must decode to the same value.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quorlet/remote_pairing/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorlet::remote_pairing;
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= kFrameHeaderSize) {
    std::array<std::uint8_t, kFrameHeaderSize> header;
    std::copy_n(input.begin(), kFrameHeaderSize, header.begin());
    input = input.subspan(kFrameHeaderSize);
    const std::size_t length = frame_body_length(header);
    if (length > input.size()) break;  // the stream ends inside the body
    const auto value = decode_frame_body(input.first(length));
    input = input.subspan(length);
    if (!value) continue;
    const auto frame = encode_frame(plain_envelope(*value, "device", 0));
    if (!frame) continue;  // a body that grew past a frame inside its envelope
    const auto again = decode_frame_body(std::span(*frame).subspan(kFrameHeaderSize));
    if (!again) continue;  // the envelope's three levels took it past the nesting bound
    if (!(*again == *value)) std::abort();
  }
  return 0;
}
