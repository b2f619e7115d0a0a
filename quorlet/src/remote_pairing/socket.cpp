/*
 * Carries pairing messages over two transports: length-prefixed JSON frames on a byte stream, and
 * objects on a RemoteXPC connection. In both, a plain body travels nested under message, plain and
 * _0, beside originatedBy and sequenceNumber, and receiving strips that nesting, so callers deal
 * in bare bodies. Sending builds the envelope, encodes it and writes it; receiving runs the same
 * steps backwards. Raw bytes inside a body are base64 text in JSON but native data in XPC, so each
 * socket converts them its own way. Sequence numbers come from the caller and are not checked on
 * receipt.
 */
#include "quorlet/remote_pairing/socket.h"

#include <utility>

#include <fmt/format.h>

#include "json_value.h"
#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/log/log.h"
#include "platform/plist/base64.h"
#include "quorlet/plist_text.h"

namespace quorlet::remote_pairing {

namespace {

constexpr std::string_view kLogTarget = "quorlet::remote_pairing::socket";
// Nine characters and a terminating NUL; encode_frame copies exactly nine, so the NUL stays off
// the wire.
constexpr char kMagic[] = "RPPairing";

platform::plist::Value envelope(const char* kind, platform::plist::Value payload, std::string originated_by,
                                std::uint64_t sequence_number) {
  // With kind "plain" this yields message: {plain: {_0: payload}}, the path that decode_frame_body
  // follows back down.
  platform::plist::Dictionary message{{kind, platform::plist::Dictionary{{"_0", std::move(payload)}}}};
  return platform::plist::Dictionary{
      {"message", std::move(message)}, {"originatedBy", std::move(originated_by)}, {"sequenceNumber", sequence_number}};
}

// A member of a dictionary value, const or not as the value is.
template <class V>
V* child(V* value, std::string_view key) {
  // Null, or a value that is not a dictionary, gives null, so calls can be nested and one test at
  // the end covers a missing level anywhere on the path.
  auto* dictionary = value ? value->as_dict() : nullptr;
  return dictionary ? dictionary->find(key) : nullptr;
}

// The body as text for the trace log, invalid UTF-8 replaced.
std::string printable(std::span<const std::uint8_t> body) {
  std::string out;
  // Works byte by byte: each byte of 0x80 or above becomes one replacement mark, so a two-byte
  // character shows as two.
  for (std::uint8_t c : body) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
  return out;
}

}  // namespace

platform::plist::Value plain_envelope(platform::plist::Value body, std::string originated_by,
                                      std::uint64_t sequence_number) {
  return envelope("plain", std::move(body), std::move(originated_by), sequence_number);
}

platform::plist::Value encrypted_envelope(std::span<const std::uint8_t> sealed, std::string originated_by,
                                          std::uint64_t sequence_number) {
  // JSON has no byte type, so the sealed bytes travel as base64 text.
  return envelope("streamEncrypted", platform::plist::base64_encode(sealed), std::move(originated_by), sequence_number);
}

Result<std::vector<std::uint8_t>> encode_frame(const platform::plist::Value& envelope) {
  auto json = to_json<nlohmann::json>(envelope);
  if (!json) return error_of(json);
  auto text = dump_json(*json);
  if (!text) return error_of(text);
  // The length field has 16 bits, so an oversized body is refused here, before the cast below
  // could cut its length short and put the reader out of step.
  if (text->size() > kMaxFrameBody)
    return std::unexpected(
        DeviceError::json(fmt::format("control-channel body of {} bytes does not fit a frame", text->size())));
  std::vector<std::uint8_t> frame;
  frame.reserve(kFrameHeaderSize + text->size());
  frame.insert(frame.end(), kMagic, kMagic + 9);
  // Big-endian: a body of 300 bytes is announced as 01 2C.
  platform::bytes::append_be<std::uint16_t>(frame, static_cast<std::uint16_t>(text->size()));
  frame.insert(frame.end(), text->begin(), text->end());
  return frame;
}

// The length follows the nine bytes of the magic, hence offset 9.
std::uint16_t frame_body_length(std::span<const std::uint8_t, kFrameHeaderSize> header) {
  return platform::bytes::load_be<std::uint16_t, 9>(header);
}

// Gives the bare body of a plain message. A message without the full path, such as a
// streamEncrypted one, comes back whole with its envelope, so the caller can tell the two apart by
// shape.
Result<platform::plist::Value> decode_frame_body(std::span<const std::uint8_t> body) {
  auto json = parse_json<nlohmann::json>({reinterpret_cast<const char*>(body.data()), body.size()});
  if (!json) return error_of(json);
  auto value = from_json(*json);
  if (!value) return value;
  // Taken out of the envelope, not copied.
  if (auto* inner = child(child(child(&*value, "message"), "plain"), "_0"))
    return platform::plist::Value(std::move(*inner));
  return value;
}

asio::awaitable<Result<void>> RpPairingSocket::send_plain(const platform::plist::Value& body,
                                                          std::uint64_t sequence_number) {
  // The envelope is a temporary passed by reference; it lives until the co_await completes, so
  // write_frame can use it across its suspensions.
  co_return co_await write_frame(plain_envelope(body, originated_by_, sequence_number));
}

asio::awaitable<Result<void>> RpPairingSocket::send_encrypted(std::vector<std::uint8_t> sealed,
                                                              std::uint64_t sequence_number) {
  co_return co_await write_frame(encrypted_envelope(sealed, originated_by_, sequence_number));
}

asio::awaitable<Result<void>> RpPairingSocket::write_frame(const platform::plist::Value& envelope) {
  // The whole frame is built before the first byte goes out, so an encoding error leaves the
  // stream untouched and still in step.
  auto frame = encode_frame(envelope);
  if (!frame) co_return error_of(frame);
  if (auto error = co_await write_all(*stream_, *frame)) co_return std::unexpected(DeviceError::socket(error));
  co_return Result<void>{};
}

// Reads exactly one header and exactly the body it announces, which leaves the stream at the start
// of the next frame. A read error may leave it in the middle of one.
asio::awaitable<Result<platform::plist::Value>> RpPairingSocket::recv_plain() {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  if (auto error = co_await read_exact(*stream_, header)) co_return std::unexpected(DeviceError::socket(error));
  // The 16-bit length bounds the body at 65,535 bytes before anything is allocated.
  std::vector<std::uint8_t> body(frame_body_length(header));
  if (auto error = co_await read_exact(*stream_, body)) co_return std::unexpected(DeviceError::socket(error));
  LOG_DEBUG(kLogTarget, "recv_rppairing: {} json bytes", body.size());
  LOG_TRACE(kLogTarget, "recv_rppairing payload: {}", printable(body));
  co_return decode_frame_body(body);
}

platform::plist::Value RpPairingSocket::serialize_bytes(std::span<const std::uint8_t> bytes) const {
  return platform::plist::base64_encode(bytes);
}

std::optional<std::vector<std::uint8_t>> RpPairingSocket::deserialize_bytes(const platform::plist::Value& value) const {
  const auto* text = value.as_string();
  // A value of another type gives nullopt, not an error; the caller decides what that means.
  if (!text) return std::nullopt;
  return platform::plist::base64_decode_canonical(*text);
}

Result<xpc::XPCObject> xpc_envelope(platform::plist::Value body, std::uint64_t sequence_number) {
  // Converted first because this is the step that can fail; the rest only wraps the result.
  auto converted = xpc::XPCObject::from_plist(std::move(body));
  if (!converted) return error_of(converted);
  xpc::XPCDictionary value{
      {"message", xpc::XPCDictionary{{"plain", xpc::XPCDictionary{{"_0", std::move(*converted)}}}}}};
  value.insert("originatedBy", "host");
  value.insert("sequenceNumber", sequence_number);  // uint64, unlike the int64 integers of the body
  return xpc::XPCObject(
      xpc::XPCDictionary{{"mangledTypeName", std::string(kEnvelopeTypeName)}, {"value", std::move(value)}});
}

// A message must have a value member. If the path below it is incomplete, the value itself is
// returned, still in its envelope, as decode_frame_body does for JSON.
Result<platform::plist::Value> xpc_envelope_body(platform::plist::Value received) {
  auto* value = child(&received, "value");
  if (!value) return std::unexpected(DeviceError::unexpected_response("missing value field in RemoteXPC message"));
  if (auto* inner = child(child(child(value, "message"), "plain"), "_0"))
    return platform::plist::Value(std::move(*inner));
  return platform::plist::Value(std::move(*value));
}

asio::awaitable<Result<void>> RemoteXpcPairingSocket::send_plain(const platform::plist::Value& body,
                                                                 std::uint64_t sequence_number) {
  auto envelope = xpc_envelope(body, sequence_number);
  if (!envelope) co_return error_of(envelope);
  LOG_DEBUG(kLogTarget, "Sending XPC: {}", envelope->debug());
  co_return co_await connection_.send_object(std::move(*envelope), true);
}

asio::awaitable<Result<platform::plist::Value>> RemoteXpcPairingSocket::recv_plain() {
  for (;;) {
    auto received = co_await connection_.recv_message();
    if (!received) co_return error_of(received);
    auto& body = *received->message;
    LOG_DEBUG(kLogTarget, "Received RemoteXPC {}", pretty_print_plist(body));
    // Cleared by the first message whatever it is, so at most one message is ever passed over.
    const bool owed = std::exchange(first_message_owed_, false);
    const bool reply = (received->flags & xpc::XPCFlag::reply().bits()) != 0;
    // A reply, or a message with a value, is a real answer even when it comes first. Later
    // messages without a value are not skipped; they end as an error in xpc_envelope_body.
    if (owed && !reply && !child(&body, "value")) {
      LOG_DEBUG(kLogTarget, "passing over the service's first message, which came late");
      continue;
    }
    co_return xpc_envelope_body(std::move(body));
  }
}

platform::plist::Value RemoteXpcPairingSocket::serialize_bytes(std::span<const std::uint8_t> bytes) const {
  // XPC has a data type of its own, so no base64 is needed.
  return platform::plist::Data(bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> RemoteXpcPairingSocket::deserialize_bytes(
    const platform::plist::Value& value) const {
  if (const auto* data = value.as_data()) return *data;
  LOG_WARN(kLogTarget, "Non-data passed to rppairingsocket::deserialize_bytes for RemoteXPC provider");
  return std::nullopt;
}

}  // namespace quorlet::remote_pairing
