/*
 * Exchanges XPC messages over two HTTP/2 streams, the root stream and the reply stream. After
 * create, open_channels sets up the connection and both streams, and must come before objects are
 * sent or received. Outgoing messages are encoded and sent as DATA. Incoming DATA collects in one
 * buffer per stream, from which take_message cuts whole messages, so a message may span several
 * payloads or share one.
 */
#include "quorlet/xpc/xpc.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace quorlet::xpc {
namespace {

constexpr std::string_view kLogTarget = "quorlet::xpc";

}  // namespace

// Removes one message from the front of the buffer. An empty optional means that more bytes are
// needed, and the buffer is then left as it was.
template <class Message>
Result<std::optional<Message>> take_message(std::vector<std::uint8_t>& buffer) {
  auto message = Message::decode(buffer);
  if (message) {
    // Worked out before the erase, while the header is still there. If header and body make 100
    // bytes and the buffer holds 130, the last 30 stay for the next call.
    const std::uint64_t size = kXpcMessageHeaderSize + XPCMessage::peek_body_len(buffer);
    buffer.erase(buffer.begin(),
                 buffer.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(size, buffer.size())));
    return std::move(*message);
  }
  if (!is_incomplete_message(message.error())) return error_of(message);
  // The announced length is enough to refuse a message over the cap, before its body is collected.
  // The size test comes first because the length sits in the header.
  if (buffer.size() >= kXpcMessageHeaderSize && XPCMessage::peek_body_len(buffer) > kMaxXpcBodySize)
    return std::unexpected(DeviceError::unexpected_response(fmt::format(
        "XPC message body of {} bytes is longer than {}", XPCMessage::peek_body_len(buffer), kMaxXpcBodySize)));
  return std::nullopt;
}

// The template's body is in this source file, so other files can link only against the forms
// instantiated here.
template Result<std::optional<XPCMessage>> take_message(std::vector<std::uint8_t>& buffer);
template Result<std::optional<XPCPlistMessage>> take_message(std::vector<std::uint8_t>& buffer);

asio::awaitable<Result<RemoteXpcClient>> RemoteXpcClient::create(DeviceSocketPtr socket) {
  auto connection = co_await http2::Http2Client::create(std::move(socket));
  if (!connection) co_return error_of(connection);
  co_return RemoteXpcClient(std::move(*connection));
}

asio::awaitable<Result<void>> RemoteXpcClient::open_channels() {
  using http2::Setting;
  // Arguments are built before each co_await: GCC 12 destroys temporaries inside a co_await expression twice.
  std::vector<Setting> settings{Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)};
  // HTTP/2 wants SETTINGS as the first frame after the preface that create has sent.
  if (auto r = co_await connection_.send_settings(std::move(settings), 0); !r) co_return r;
  // The initial window setting applies to streams only. The connection starts at 65535, and 65535
  // + 983041 = 1048576 brings it level with them.
  if (auto r = co_await connection_.send_window_update(983041, 0); !r) co_return r;
  // The stream must be open before send_root puts DATA on it.
  if (auto r = co_await connection_.open_stream(kRootStream); !r) co_return r;
  LOG_DEBUG(kLogTarget, "Sending empty dictionary");
  XPCMessage empty_dictionary{XPCFlag::always_set().bits(), std::nullopt, XPCObject(XPCDictionary{})};
  if (auto r = co_await send_root(std::move(empty_dictionary)); !r) co_return r;
  LOG_DEBUG(kLogTarget, "Opening reply stream");
  if (auto r = co_await connection_.open_stream(kReplyStream); !r) co_return r;
  auto handshake = XPCFlag::init_handshake();
  handshake |= XPCFlag::always_set();
  // This message has no body at all, unlike the one above, whose body is a dictionary without
  // entries.
  XPCMessage open_reply{handshake.bits(), std::nullopt, std::nullopt};
  if (auto r = co_await send_on_reply_stream(std::move(open_reply)); !r) co_return r;
  LOG_DEBUG(kLogTarget, "Sending weird flags");
  XPCMessage weird_flags{0x201, std::nullopt, std::nullopt};
  co_return co_await send_root(std::move(weird_flags));
}

asio::awaitable<Result<void>> RemoteXpcClient::send_object(XPCObject value, bool want_reply) {
  auto flags = XPCFlag::custom(0x101);
  // Asking for a reply only sets a flag; nothing here waits for it, so the caller has to receive
  // it.
  if (want_reply) flags |= XPCFlag::wanting_reply();
  XPCMessage message{flags.bits(), message_id_, std::move(value)};
  co_return co_await send_root(std::move(message));
}

asio::awaitable<Result<void>> RemoteXpcClient::send_root(XPCMessage message) {
  auto bytes = XPCMessage::encode(std::move(message), message_id_);
  co_return co_await connection_.send(std::move(bytes), kRootStream);
}

asio::awaitable<Result<void>> RemoteXpcClient::send_on_reply_stream(XPCMessage message) {
  auto bytes = XPCMessage::encode(std::move(message), message_id_);
  co_return co_await connection_.send(std::move(bytes), kReplyStream);
}

asio::awaitable<Result<XPCMessage>> RemoteXpcClient::read_message(std::uint32_t stream_id) {
  co_return co_await read<XPCMessage>(stream_id);
}

template <class Message>
asio::awaitable<Result<Message>> RemoteXpcClient::read(std::uint32_t stream_id) {
  // Bytes beyond the returned message stay here for the next read of the same stream, whichever
  // message form that asks for.
  auto& buffer = stream_buffers_[stream_id];
  for (;;) {
    // Tried before any read, as an earlier payload may have brought this message along; reading
    // first could wait for data that never comes.
    auto message = take_message<Message>(buffer);
    if (!message) co_return error_of(message);
    if (*message) co_return std::move(**message);
    // Room for the whole message once its length is known (take_message refused one over the cap), so a large
    // body is not copied again each time the buffer would grow.
    if (buffer.size() >= kXpcMessageHeaderSize)
      buffer.reserve(kXpcMessageHeaderSize + XPCMessage::peek_body_len(buffer));
    auto payload = co_await connection_.read_data(stream_id);
    if (!payload) co_return error_of(payload);
    buffer.insert(buffer.end(), payload->begin(), payload->end());
  }
}

asio::awaitable<Result<platform::plist::Value>> RemoteXpcClient::recv() {
  auto message = co_await recv_message();
  if (!message) co_return error_of(message);
  // The inner dereference relies on recv_message, which returns only messages that have a body.
  co_return std::move(*message->message);
}

asio::awaitable<Result<XPCPlistMessage>> RemoteXpcClient::recv_message() {
  for (;;) {
    // Read straight into the property-list form: an XPC form would only be converted and freed.
    auto message = co_await read<XPCPlistMessage>(kRootStream);
    if (!message) co_return error_of(message);
    // Messages without a body carry nothing for the caller, so they are dropped and the next one
    // is read.
    if (!message->message) continue;
    // Only an empty XPC dictionary becomes an empty dictionary.
    if (const auto* dict = message->message->as_dict(); dict && dict->empty()) continue;
    co_return std::move(*message);
  }
}

}  // namespace quorlet::xpc
