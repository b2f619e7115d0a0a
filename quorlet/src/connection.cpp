#include "quorlet/connection.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <asio/error.hpp>

#include "device_text.h"
#include "log_redaction.h"
#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/log/log.h"
#include "platform/plist/reader.h"
#include "platform/text/printable.h"
#include "quorlet/plist_text.h"
#include "quorlet/stall_watchdog.h"

namespace quorlet {
namespace {

constexpr std::string_view kLogTarget = "quorlet";

// The name a reply's "Error" value stands for, or the error when the value is neither a string nor an integer.
Result<std::string> device_error_name(const platform::plist::Value& error, const platform::plist::Dictionary& reply) {
  if (const auto* text = error.as_string()) return *text;
  if (error.is_integer()) {
    if (const auto* described = reply.find("ErrorString"); described && described->as_string())
      return *described->as_string();
    if (auto negative = error.as_i64()) return std::to_string(*negative);
    return std::to_string(*error.as_u64());
  }
  // The value can be as large as a reply: its start says enough.
  const std::string text = pretty_print_plist(error);
  const std::string_view shown = platform::text::whole_characters_prefix(text, kMaxDeviceErrorText);
  LOG_ERROR(kLogTarget, "Error is not a string or integer from read_plist: {}{}", shown,
            shown.size() < text.size() ? "..." : "");
  return std::unexpected(DeviceError::unexpected_response("error value is not a string or integer"));
}

// The "Request" of an RSD check-in reply must name the step that was expected.
Result<void> expect_request(const platform::plist::Dictionary& reply, std::string_view expected) {
  const platform::plist::Value* request = reply.find("Request");
  if (!request || !request->as_string())
    return std::unexpected(
        DeviceError::unexpected_response(fmt::format("missing Request field in {} response", expected)));
  if (*request->as_string() != expected)
    return std::unexpected(DeviceError::unexpected_response(fmt::format("{} request field mismatch", expected)));
  return {};
}

asio::awaitable<std::error_code> write_pieces(DeviceSocket& socket, std::span<const std::uint8_t> bytes,
                                              std::shared_ptr<const void> owner, StallWatchdog& watchdog) {
  constexpr std::size_t piece_size = 65536;
  const std::size_t pieces = (bytes.size() + piece_size - 1) / piece_size;
  for (std::size_t index = 0; index < pieces; ++index) {
    LOG_TRACE("quorlet", "Writing {}/{}", index, pieces - 1);
    auto piece = bytes.subspan(index * piece_size, std::min(piece_size, bytes.size() - index * piece_size));
    if (auto ec = co_await write_all(socket, piece, owner, watchdog)) co_return ec;
  }
  co_return std::error_code{};
}

// One message's length prefix and body, read under `watchdog`. A prefix that announces more than a message may
// hold sets `refused` and nothing more is read.
asio::awaitable<std::error_code> read_message(DeviceSocket& socket, StallWatchdog& watchdog,
                                              std::vector<std::uint8_t>& body, std::optional<DeviceError>& refused) {
  LOG_DEBUG(kLogTarget, "Reading response size");
  std::array<std::uint8_t, 4> prefix{};
  if (auto ec = co_await read_exact(socket, prefix, watchdog)) co_return ec;
  auto length = decode_service_length(prefix);
  if (!length) {
    refused = std::move(length.error());
    co_return std::error_code{};
  }
  body.resize(*length);
  co_return co_await read_exact(socket, body, watchdog);
}

asio::awaitable<std::error_code> write_then_read(DeviceSocket& socket, std::span<const std::uint8_t> frame,
                                                 StallWatchdog& watchdog, std::vector<std::uint8_t>& body,
                                                 std::optional<DeviceError>& refused) {
  if (auto ec = co_await write_all(socket, frame, watchdog)) co_return ec;
  co_return co_await read_message(socket, watchdog, body, refused);
}

// A message on its way out, logged as it goes.
Result<std::vector<std::uint8_t>> outgoing(const platform::plist::Value& message) {
  LOG_DEBUG(kLogTarget, "Sending plist: {}", pretty_print_plist(message, is_secret_key));
  return encode_service_message(message);
}

// The reply read by a transfer that ended with `io_error` (or none) and `refused`.
Result<platform::plist::Dictionary> reply_of(std::error_code io_error, std::optional<DeviceError> refused,
                                             std::span<const std::uint8_t> body) {
  if (io_error) return std::unexpected(stream_failure(io_error));
  if (refused) return std::unexpected(std::move(*refused));
  return decode_service_body(body);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_service_message(const platform::plist::Value& message) {
  auto xml = plist_to_xml_bytes(message);
  if (!xml) return std::unexpected(DeviceError::plist(xml.error().message));
  if (xml->size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(DeviceError::integer_overflow());
  const auto length = static_cast<std::uint32_t>(xml->size());
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + xml->size());
  platform::bytes::append_be<std::uint32_t>(frame, length);
  frame.insert(frame.end(), xml->begin(), xml->end());
  return frame;
}

Result<std::uint32_t> decode_service_length(std::span<const std::uint8_t, 4> prefix) {
  const std::uint32_t length = platform::bytes::load_be<std::uint32_t, 0>(prefix);
  if (length > kMaxServiceMessageSize)
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("message length {} exceeds the maximum of {} bytes", length, kMaxServiceMessageSize)));
  return length;
}

Result<platform::plist::Dictionary> decode_service_body(std::span<const std::uint8_t> body) {
  auto value = platform::plist::read(body);
  if (!value) return std::unexpected(DeviceError::plist(value.error().message));
  platform::plist::Dictionary* dict = value->as_dict();
  if (!dict) return std::unexpected(DeviceError::plist("top-level value is not a dictionary"));
  LOG_DEBUG(kLogTarget, "Received plist: {}", pretty_print_dictionary(*dict, is_secret_key));

  const platform::plist::Value* error = dict->find("Error");
  if (!error) return std::move(*dict);
  auto name = device_error_name(*error, *dict);
  if (!name) return error_of(name);
  return std::unexpected(device_error_from_name(*name, *dict));
}

DeviceError stream_failure(std::error_code io_error) {
  if (io_error == asio::error::timed_out) return DeviceError::timeout();
  return DeviceError::socket(io_error);
}

DeviceConnection::DeviceConnection(DeviceSocketPtr socket, std::string label)
    : label(std::move(label)), socket(std::move(socket)) {}

asio::awaitable<Result<void>> DeviceConnection::send_plist(platform::plist::Value message) {
  if (!socket) co_return std::unexpected(DeviceError::no_established_connection());
  auto frame = outgoing(message);
  if (!frame) co_return error_of(frame);
  auto& stream = *socket;
  const auto ec = co_await with_reply_limits(
      stream, reply_limit, [&stream, &frame](StallWatchdog& watchdog) { return write_all(stream, *frame, watchdog); });
  if (ec) co_return std::unexpected(stream_failure(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<platform::plist::Dictionary>> DeviceConnection::read_plist() { return read_plist(reply_limit); }

asio::awaitable<Result<platform::plist::Dictionary>> DeviceConnection::read_plist(
    std::chrono::steady_clock::duration limit) {
  if (!socket) co_return std::unexpected(DeviceError::no_established_connection());
  // A body that never comes is the same stall as a reply that never comes: one limit covers both, and the reply
  // must be whole within its deadline however it trickles.
  auto& stream = *socket;
  std::vector<std::uint8_t> body;
  std::optional<DeviceError> refused;
  const auto ec = co_await with_reply_limits(
      stream, limit, [&](StallWatchdog& watchdog) { return read_message(stream, watchdog, body, refused); });
  co_return reply_of(ec, std::move(refused), body);
}

asio::awaitable<Result<platform::plist::Dictionary>> DeviceConnection::request(platform::plist::Value message) {
  if (!socket) co_return std::unexpected(DeviceError::no_established_connection());
  auto frame = outgoing(message);
  if (!frame) co_return error_of(frame);
  auto& stream = *socket;
  std::vector<std::uint8_t> body;
  std::optional<DeviceError> refused;
  const auto ec = co_await with_reply_limits(stream, reply_limit, [&](StallWatchdog& watchdog) {
    return write_then_read(stream, *frame, watchdog, body, refused);
  });
  co_return reply_of(ec, std::move(refused), body);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> DeviceConnection::read_raw(std::size_t n) {
  if (!socket) co_return std::unexpected(DeviceError::no_established_connection());
  std::vector<std::uint8_t> bytes(n);
  if (n == 0) co_return bytes;
  // A piece of a reply whose size the caller has bounded: under the limits of a reply.
  auto& stream = *socket;
  const auto ec = co_await with_reply_limits(
      stream, reply_limit, [&stream, &bytes](StallWatchdog& watchdog) { return read_exact(stream, bytes, watchdog); });
  if (ec) co_return std::unexpected(stream_failure(ec));
  co_return bytes;
}

asio::awaitable<Result<void>> DeviceConnection::send_raw(std::span<const std::uint8_t> bytes) {
  return send_raw(bytes, nullptr);
}

asio::awaitable<Result<void>> DeviceConnection::send_raw(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  const std::span<const std::uint8_t> view(*bytes);
  return send_raw(view, std::move(bytes));
}

asio::awaitable<Result<void>> DeviceConnection::send_raw(std::span<const std::uint8_t> bytes,
                                                         std::shared_ptr<const void> owner) {
  if (!socket) co_return std::unexpected(DeviceError::no_established_connection());
  // Large uploads go out in fixed pieces so a trace shows how far a slow transfer got. The whole upload has one
  // watchdog: it fails when no byte moved for reply_limit, or when the upload is not done in the time its size allows.
  auto& stream = *socket;
  // The owner is captured by reference: GCC 12 releases the members of an aggregate made inside a co_await
  // expression, a lambda's captures among them, once more than it copies them.
  const auto ec = co_await with_upload_limits(
      stream, reply_limit, bytes.size(),
      [&stream, bytes, &owner](StallWatchdog& watchdog) { return write_pieces(stream, bytes, owner, watchdog); });
  if (ec) co_return std::unexpected(stream_failure(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> DeviceConnection::rsd_checkin() {
  platform::plist::Dictionary request;
  request.insert("Label", label);
  request.insert("ProtocolVersion", "2");
  request.insert("Request", "RSDCheckin");
  if (auto sent = co_await send_plist(std::move(request)); !sent) co_return sent;

  for (std::string_view expected : {"RSDCheckin", "StartService"}) {
    auto reply = co_await read_plist();
    if (!reply) co_return error_of(reply);
    if (auto checked = expect_request(*reply, expected); !checked) co_return checked;
  }
  co_return Result<void>{};
}

}  // namespace quorlet
