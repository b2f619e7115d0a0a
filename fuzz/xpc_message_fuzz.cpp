// XPC message reassembly on arbitrary bytes: the first byte sets how the rest is cut into payloads, and the
// messages taken must be the same as when the bytes arrive all at once.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quorlet/xpc/xpc.h"

using quorlet::xpc::take_message;
using quorlet::xpc::XPCMessage;

namespace {

// Messages until more bytes are needed or an error; true when it ended on an error.
bool drain(std::vector<std::uint8_t>& buffer, std::vector<XPCMessage>& out) {
  for (;;) {
    auto taken = take_message(buffer);
    if (!taken) return true;
    if (!*taken) return false;
    out.push_back(std::move(**taken));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  std::vector<std::uint8_t> whole(data + 1, data + size);
  std::vector<XPCMessage> at_once;
  const bool failed_at_once = drain(whole, at_once);

  std::vector<std::uint8_t> buffer;
  std::vector<XPCMessage> in_pieces;
  bool failed = false;
  for (std::size_t at = 1; at < size && !failed; at += piece) {
    buffer.insert(buffer.end(), data + at, data + std::min(size, at + piece));
    failed = drain(buffer, in_pieces);
  }
  if (failed != failed_at_once || in_pieces.size() != at_once.size()) std::abort();
  for (std::size_t i = 0; i < at_once.size(); ++i)
    if (XPCMessage::encode(in_pieces[i], 1) != XPCMessage::encode(at_once[i], 1)) std::abort();
  return 0;
}
