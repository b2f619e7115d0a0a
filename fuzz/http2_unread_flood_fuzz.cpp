// The HTTP/2 client as RemoteXPC drives it (http2_conversation.h) against a device that sends some frames and then
// repeats their tail until it has sent more than the bound on DATA left unread across streams. The bytes arriving
// in pieces give the same conversation as in reads as large as the client takes; and when the repeated frames are
// all DATA on the reply stream, which nothing reads, start where a frame starts, and the frames sent once let the
// conversation run until the device stopped, the repetition ends it on that bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "http2_conversation.h"
#include "quorlet/xpc/xpc.h"

using namespace fuzzing::http2;

namespace {

constexpr std::size_t kFloodSize = kMaxQueuedBytes + kMaxQueuedBytes / 16;

// Whether the bytes are whole frames, each of them one that `wanted` accepts.
template <class Wanted>
bool whole_frames(std::span<const std::uint8_t> bytes, Wanted wanted) {
  while (!bytes.empty()) {
    auto read = Frame::deserialize(bytes);
    if (!read || !*read || !wanted((*read)->frame)) return false;
    bytes = bytes.subspan((*read)->size);
  }
  return true;
}

// Whether the bytes are whole DATA frames on the reply stream and nothing else.
bool only_unread_data(std::span<const std::uint8_t> bytes) {
  return whole_frames(bytes, [](const Frame& frame) {
    const auto* data = std::get_if<DataFrame>(&frame.value);
    return data && data->stream_id == quorlet::xpc::kReplyStream;
  });
}

}  // namespace

// Input: one byte for the size of the device's reads, two (big-endian) for how many of the last bytes sent once
// are repeated, then the bytes sent once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::span<const std::uint8_t> once(data + 3, size - 3);
  const auto tail = once.last(std::min<std::size_t>(std::size_t{data[1]} << 8 | data[2], once.size()));
  if (tail.empty()) return 0;
  std::vector<std::uint8_t> device_bytes(once.begin(), once.end());
  device_bytes.reserve(kFloodSize + tail.size());
  while (device_bytes.size() < kFloodSize) device_bytes.insert(device_bytes.end(), tail.begin(), tail.end());

  const Run whole = run_with_pieces(device_bytes, kReadSize);
  // Pieces large enough that the flood takes tens of thousands of reads rather than millions, still cutting frames.
  const Run pieces = run_with_pieces(device_bytes, 509 * (1 + data[0] % 32));
  if (!(whole == pieces)) std::abort();
  // The client reads the repeated tail as the frames it holds only when it starts where a frame does: the bytes
  // before it end on a frame's end, not inside one that the repetition would complete.
  const auto before_tail = once.first(once.size() - tail.size());
  if (whole_frames(before_tail, [](const Frame&) { return true; }) && only_unread_data(tail)) {
    const auto stopped = quorlet::DeviceError::unexpected_response("HTTP/2 connection closed by peer").debug();
    const auto bound =
        quorlet::DeviceError::unexpected_response(
            fmt::format("HTTP/2 peer sent more than {} bytes of DATA that were not read yet", kMaxQueuedBytes))
            .debug();
    if (run_with_pieces(once, kReadSize).failure == stopped && whole.failure != bound) std::abort();
  }
  return 0;
}
