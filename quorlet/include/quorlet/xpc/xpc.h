// One RemoteXPC conversation: XPC messages carried as DATA on an HTTP/2 connection, root stream 1 for values both
// ways, reply stream 3 opened and announced but never read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/xpc/format.h"
#include "quorlet/xpc/http2/http2.h"

namespace quorlet::xpc {

inline constexpr std::uint32_t kRootStream = 1;
inline constexpr std::uint32_t kReplyStream = 3;
// A message body longer than this is refused before its bytes are gathered.
inline constexpr std::uint64_t kMaxXpcBodySize = 16 * 1024 * 1024;

// Cuts the next complete message off the front of a stream's reassembly buffer. Nothing when more bytes are
// needed; on an error the buffer is left as it was. `Message` is XPCMessage or XPCPlistMessage.
template <class Message = XPCMessage>
Result<std::optional<Message>> take_message(std::vector<std::uint8_t>& buffer);

class RemoteXpcClient {
 public:
  // Writes the HTTP/2 connection preface.
  static asio::awaitable<Result<RemoteXpcClient>> create(DeviceSocketPtr socket);

  // SETTINGS, the connection window, both streams and the three set-up messages; waits for no answer.
  asio::awaitable<Result<void>> open_channels();
  asio::awaitable<Result<void>> send_object(XPCObject value, bool want_reply);
  asio::awaitable<Result<void>> send_root(XPCMessage message);
  asio::awaitable<Result<void>> send_on_reply_stream(XPCMessage message);
  // The next value on the root stream with a non-empty body; flag-only messages and empty dictionaries are skipped.
  asio::awaitable<Result<platform::plist::Value>> recv();
  // As recv, with the message's flags and id kept beside its body (which is always present).
  asio::awaitable<Result<XPCPlistMessage>> recv_message();
  asio::awaitable<Result<XPCMessage>> read_message(std::uint32_t stream_id);

  const http2::Http2Client& connection() const { return connection_; }

 private:
  explicit RemoteXpcClient(http2::Http2Client connection) : connection_(std::move(connection)) {}

  template <class Message>
  asio::awaitable<Result<Message>> read(std::uint32_t stream_id);

  http2::Http2Client connection_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> stream_buffers_;
  std::uint64_t message_id_ = 1;
};

}  // namespace quorlet::xpc
