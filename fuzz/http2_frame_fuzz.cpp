// The HTTP/2 frame reader on arbitrary bytes, cut frame by frame as the client does; every frame it reads
// serializes to bytes that read back to the same frame.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "quorlet/xpc/http2/frame.h"

using namespace quorlet::xpc::http2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  for (;;) {
    auto read = Frame::deserialize(input);
    if (!read || !*read) return 0;
    if ((*read)->size > input.size()) std::abort();
    const auto bytes = std::visit([](const auto& frame) { return frame.serialize(); }, (*read)->frame.value);
    auto again = Frame::deserialize(bytes);
    // Headers lose their block and settings their unknown entries, so only what the value holds must survive.
    if (!again || !*again || (*again)->frame != (*read)->frame) std::abort();
    input = input.subspan((*read)->size);
  }
}
