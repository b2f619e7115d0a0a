// The HTTP/2 frame reader on arbitrary bytes, cut frame by frame as the client does; every frame it reads
// serializes to bytes that read back to the same frame, and the text of a peer's going away is fit to show.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "fit_to_show.h"
#include "quorlet/xpc/http2/frame.h"

using namespace quorlet::xpc::http2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  for (;;) {
    auto read = Frame::deserialize(input);
    if (!read) {
      // What a peer says when it goes away is shown as it is told: fit to show.
      const auto* xpc = read.error().xpc_error();
      if (xpc && xpc->kind() == quorlet::xpc::XPCErrorKind::HttpGoAway && !fit_to_show(xpc->text())) std::abort();
      return 0;
    }
    if (!*read) return 0;
    if ((*read)->size > input.size()) std::abort();
    const auto bytes = std::visit([](const auto& frame) { return frame.serialize(); }, (*read)->frame.value);
    auto again = Frame::deserialize(bytes);
    // Headers lose their block and settings their unknown entries, so only what the value holds must survive.
    if (!again || !*again || (*again)->frame != (*read)->frame) std::abort();
    input = input.subspan((*read)->size);
  }
}
