// The minimal HTTP/2 client under RemoteXPC: cleartext with prior knowledge, empty HEADERS, DATA under the peer's
// flow control, and per-stream queues of the DATA payloads received.
//
// Http2Session holds the connection's state and takes whole frames; Http2Client is the thin loop that moves bytes
// between it and the socket. There is no background reader: frames are read only while an operation needs them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorlet/connection.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/xpc/http2/frame.h"

namespace quorlet::xpc::http2 {

inline constexpr std::string_view kConnectionPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::int64_t kDefaultWindow = 65535;
inline constexpr std::size_t kReadSize = 16384;
inline constexpr std::size_t kDataChunkSize = 16384;
// DATA waiting in the receive queues, across all streams, is bounded; past this the connection fails. Each queued
// payload is charged its bytes and the buffer that holds them, so a flood of empty frames is bounded too.
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kQueuedPayloadCost = sizeof(std::vector<std::uint8_t>);

class Http2Session {
 public:
  // Applies one received frame. Returns the frames to write in answer (a SETTINGS acknowledgement, the window
  // updates that return a DATA payload's size), already serialized; empty when nothing is owed. DATA or
  // WINDOW_UPDATE for a stream the client never opened is a connection error: the peer may not open streams.
  Result<Bytes> receive(Frame frame);

  // Creates the stream's receive queue unless it has one (queued payloads stay).
  void open_stream(std::uint32_t stream_id);
  // The front payload of the stream's queue, if any.
  std::optional<Bytes> take_data(std::uint32_t stream_id);

  // Whether a chunk of n bytes may go out on the stream now. The stream's window is consulted (and so created)
  // only once the connection window suffices.
  bool may_send(std::size_t n, std::uint32_t stream_id);
  void sent(std::size_t n, std::uint32_t stream_id);

  // Created at the initial stream window when absent.
  std::int64_t stream_send_window(std::uint32_t stream_id);
  std::int64_t connection_send_window() const { return connection_send_window_; }
  std::int64_t initial_stream_window() const { return initial_stream_window_; }

 private:
  std::map<std::uint32_t, std::deque<Bytes>> queues_;
  std::size_t queued_cost_ = 0;
  std::map<std::uint32_t, std::int64_t> send_windows_;
  std::int64_t connection_send_window_ = kDefaultWindow;
  std::int64_t initial_stream_window_ = kDefaultWindow;
};

class Http2Client {
 public:
  // Writes the connection preface; on failure the socket is closed.
  static asio::awaitable<Result<Http2Client>> create(DeviceSocketPtr socket);

  asio::awaitable<Result<void>> send_settings(std::vector<Setting> settings, std::uint32_t stream_id);
  asio::awaitable<Result<void>> send_window_update(std::uint32_t increment, std::uint32_t stream_id);
  asio::awaitable<Result<void>> open_stream(std::uint32_t stream_id);
  // DATA in chunks of at most 16384 bytes, each waiting (reading frames) for send window. A peer that leaves a
  // chunk without window for longer than window_wait_limit fails the send with Timeout.
  asio::awaitable<Result<void>> send(Bytes payload, std::uint32_t stream_id);
  // Reads and handles exactly one frame, whatever stream it belongs to.
  asio::awaitable<Result<void>> read();
  // The stream's next DATA payload, reading frames while its queue is empty.
  asio::awaitable<Result<Bytes>> read_data(std::uint32_t stream_id);

  std::int64_t stream_send_window(std::uint32_t stream_id) { return session_.stream_send_window(stream_id); }
  const Http2Session& session() const { return session_; }

  // A send waiting for window is bounded like a wait for a reply.
  std::chrono::steady_clock::duration window_wait_limit = kReplyTimeout;

  Http2Client(Http2Client&&) noexcept = default;
  Http2Client& operator=(Http2Client&&) noexcept = default;

 private:
  explicit Http2Client(DeviceSocketPtr socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<void>> write(Bytes bytes);
  asio::awaitable<Result<void>> wait_for_window(std::size_t n, std::uint32_t stream_id);

  // Unread bytes are fewer than a frame's before each read, so this always has room for one after them. It is held in
  // whole pages (malloc keeps 8 bytes of them), so that a payload malloc places right after it starts at the page
  // offset of the buffer's front, not a few bytes past that of the frame it is copied from: a copy of kilobytes to a
  // place up to 31 bytes past its source's offset in a page runs 25 times slower on some processors.
  static constexpr std::size_t kBufferSize = 9 * 4096 - 8;
  static_assert(kBufferSize >= kFrameHeaderSize + kMaxFrameSize + kReadSize);

  DeviceSocketPtr socket_;
  // Bytes read and not taken as frames yet are [consumed_, filled_); the room past filled_ is not zeroed.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t consumed_ = 0;
  std::size_t filled_ = 0;
  Http2Session session_;
};

}  // namespace quorlet::xpc::http2
