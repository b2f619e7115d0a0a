/*
 * Turns HTTP/2 frames into bytes and back, keeping no state between calls. The serialize methods
 * of the frames share one helper for the header and put any payload after it. Frame::deserialize
 * looks at the front of a buffer: an empty optional asks for more bytes, while a frame comes with
 * the number of bytes it took, so the caller can step past it. RST_STREAM and GOAWAY come back as
 * errors, so a reader needs no case for them.
 */
#include "quorlet/xpc/http2/frame.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/text/printable.h"

namespace quorlet::xpc::http2 {
namespace {

using platform::bytes::append_be;
using platform::bytes::load_be;

// The frame's header, in a buffer with room for its payload too.
Bytes header(std::size_t length, FrameType type, std::uint8_t flags, std::uint32_t stream_id) {
  Bytes out;
  out.reserve(kFrameHeaderSize + length);
  // The length counts the payload alone. With type, flags and stream id after it the header is 3 +
  // 1 + 1 + 4 = 9 bytes.
  platform::bytes::append_be_width(out, length, 3);
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(flags);
  append_be<std::uint32_t>(out, stream_id);
  return out;
}

// At most this much of the peer's GOAWAY debug data goes into an error text.
constexpr std::size_t kMaxGoAwayText = 256;

}  // namespace

// Two bytes of id and four of value make the six bytes that SettingsFrame::serialize and
// Frame::deserialize count per entry.
Bytes Setting::serialize() const {
  Bytes out;
  append_be<std::uint16_t>(out, static_cast<std::uint16_t>(kind));
  append_be<std::uint32_t>(out, value);
  return out;
}

Bytes SettingsFrame::serialize() const {
  // Two settings announce a length of 12; an acknowledgement has none and is a bare header.
  Bytes out = header(6 * settings.size(), FrameType::Settings, flags, stream_id);
  for (const auto& setting : settings) {
    const auto bytes = setting.serialize();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

Bytes WindowUpdateFrame::serialize() const {
  Bytes out = header(4, FrameType::WindowUpdate, 0, stream_id);
  append_be<std::uint32_t>(out, increment);
  return out;
}

// No header block is sent, and the flag tells the peer that no CONTINUATION frame follows.
Bytes HeadersFrame::serialize() const { return header(0, FrameType::Headers, kFlagEndHeaders, stream_id); }

Bytes DataFrame::serialize() const {
  Bytes out = header(payload.size(), FrameType::Data, 0, stream_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::optional<Frame::Read>> Frame::deserialize(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize) return std::nullopt;
  const std::size_t length = platform::bytes::load_be_width(bytes, 0, 3).value();
  // Checked before the payload has arrived, so an oversized frame is refused on its header instead
  // of being waited for.
  if (length > kMaxFrameSize)
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("HTTP/2 frame of {} bytes is longer than the maximum frame size {}", length, kMaxFrameSize)));
  if (bytes.size() < kFrameHeaderSize + length) return std::nullopt;
  const std::uint8_t type = bytes[3];
  if (type > static_cast<std::uint8_t>(FrameType::WindowUpdate))
    return std::unexpected(DeviceError::xpc(XPCError::unknown_frame(type)));
  // The top bit is reserved in HTTP/2 and must be ignored: 0x80000001 is stream 1.
  const std::uint32_t stream_id = load_be<std::uint32_t>(bytes, 5).value() & 0x7FFFFFFF;
  const auto payload = bytes.subspan(kFrameHeaderSize, length);
  const std::size_t size = kFrameHeaderSize + length;

  switch (static_cast<FrameType>(type)) {
    case FrameType::Data: return Read{Frame{DataFrame{Bytes(payload.begin(), payload.end()), stream_id}}, size};
    // The header block is not kept, but size still covers it, so the next frame starts in the
    // right place.
    case FrameType::Headers: return Read{Frame{HeadersFrame{stream_id}}, size};
    case FrameType::RstStream: return std::unexpected(DeviceError::xpc(XPCError::http_stream_reset()));
    case FrameType::Settings: {
      SettingsFrame frame{{}, stream_id, bytes[4]};
      // The bound keeps both loads of an entry inside the payload, so their value() calls have
      // something to return.
      for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
        const std::uint16_t id = load_be<std::uint16_t>(payload, at).value();
        const std::uint32_t value = load_be<std::uint32_t>(payload, at + 2).value();
        // Parameters we have no use for are ignored, as HTTP/2 requires of every endpoint.
        if (id == static_cast<std::uint16_t>(Setting::Kind::MaxConcurrentStreams))
          frame.settings.push_back(Setting::max_concurrent_streams(value));
        else if (id == static_cast<std::uint16_t>(Setting::Kind::InitialWindowSize))
          frame.settings.push_back(Setting::initial_window_size(value));
      }
      return Read{Frame{std::move(frame)}, size};
    }
    case FrameType::GoAway: {
      // The last stream id and the error code fill the first eight bytes, so a shorter payload has
      // no code to load at offset 4.
      if (length <= 7) return std::unexpected(DeviceError::xpc(XPCError::http_go_away("<MISSING>")));
      const auto debug = payload.subspan(8);
      auto text = platform::text::printable_excerpt({reinterpret_cast<const char*>(debug.data()), debug.size()},
                                                    kMaxGoAwayText);
      return std::unexpected(
          DeviceError::xpc(XPCError::http_go_away(std::move(text), load_be<std::uint32_t>(payload, 4).value())));
    }
    case FrameType::WindowUpdate:
      if (length != 4)
        return std::unexpected(DeviceError::unexpected_response("HTTP/2 window update frame body was not 4 bytes"));
      return Read{Frame{WindowUpdateFrame{load_be<std::uint32_t>(payload, 0).value() & 0x7FFFFFFF, stream_id}}, size};
    case FrameType::Priority:
    case FrameType::PushPromise:
    case FrameType::Ping: break;
  }
  // The three types that break out of the switch get the same error as a type number past the
  // range.
  return std::unexpected(DeviceError::xpc(XPCError::unknown_frame(type)));
}

}  // namespace quorlet::xpc::http2
