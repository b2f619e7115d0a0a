// The HTTP/2 frames RemoteXPC uses: SETTINGS, WINDOW_UPDATE, empty HEADERS and DATA, as values with their byte
// layouts, and a reader that cuts one frame off the front of the bytes received so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quorlet/error.h"

namespace quorlet::xpc::http2 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFrameHeaderSize = 9;
// The default SETTINGS_MAX_FRAME_SIZE; we never announce another, so a longer frame is a peer fault and is
// refused before its payload is buffered.
inline constexpr std::size_t kMaxFrameSize = 16384;

enum class FrameType : std::uint8_t {
  Data = 0,
  Headers = 1,
  Priority = 2,
  RstStream = 3,
  Settings = 4,
  PushPromise = 5,
  Ping = 6,
  GoAway = 7,
  WindowUpdate = 8,
};

inline constexpr std::uint8_t kFlagAck = 0x1;
inline constexpr std::uint8_t kFlagEndHeaders = 0x4;

struct Setting {
  enum class Kind : std::uint16_t { MaxConcurrentStreams = 3, InitialWindowSize = 4 };
  Kind kind;
  std::uint32_t value;

  static Setting max_concurrent_streams(std::uint32_t v) { return {Kind::MaxConcurrentStreams, v}; }
  static Setting initial_window_size(std::uint32_t v) { return {Kind::InitialWindowSize, v}; }

  Bytes serialize() const;
  friend bool operator==(const Setting&, const Setting&) = default;
};

struct SettingsFrame {
  std::vector<Setting> settings;
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;

  Bytes serialize() const;
  friend bool operator==(const SettingsFrame&, const SettingsFrame&) = default;
};

struct WindowUpdateFrame {
  std::uint32_t increment = 0;
  std::uint32_t stream_id = 0;

  Bytes serialize() const;
  friend bool operator==(const WindowUpdateFrame&, const WindowUpdateFrame&) = default;
};

struct HeadersFrame {
  std::uint32_t stream_id = 0;

  Bytes serialize() const;
  friend bool operator==(const HeadersFrame&, const HeadersFrame&) = default;
};

struct DataFrame {
  Bytes payload;
  std::uint32_t stream_id = 0;

  Bytes serialize() const;
  friend bool operator==(const DataFrame&, const DataFrame&) = default;
};

struct Frame {
  std::variant<SettingsFrame, WindowUpdateFrame, HeadersFrame, DataFrame> value;

  // A frame read off the front of the bytes, and how many bytes it took (9 + payload length).
  struct Read;
  // Nothing when more bytes are needed. Never consumes: the caller removes the reported bytes.
  static Result<std::optional<Read>> deserialize(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Frame::Read {
  Frame frame;
  std::size_t size;
};

}  // namespace quorlet::xpc::http2
