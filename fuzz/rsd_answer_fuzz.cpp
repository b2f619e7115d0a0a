// The device's answer to the RSD handshake, through the whole road: HTTP/2 frames carrying one XPC message on the
// root stream, cut into DATA frames and reads of the input's chosen sizes. What the road makes of it is what the
// decoder and the answer reader make of the payload by themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "platform/bytes/byte_writer.h"
#include "quorlet/services/rsd.h"
#include "quorlet/xpc/http2/frame.h"
#include "quorlet/xpc/xpc.h"
#include "support/scripted_socket.h"

using quorlet::services::RsdHandshake;
using namespace quorlet::xpc;

namespace {

// The device's side: its settings, then the message with `payload` as its body in DATA frames of `frame_size`.
std::vector<std::uint8_t> device_bytes(std::span<const std::uint8_t> payload, std::size_t frame_size) {
  std::vector<std::uint8_t> message;
  platform::bytes::append_le<std::uint32_t>(message, kXpcMessageMagic);
  platform::bytes::append_le<std::uint32_t>(message, 0x101);
  platform::bytes::append_le<std::uint64_t>(message, payload.size());
  platform::bytes::append_le<std::uint64_t>(message, 1);
  message.insert(message.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> out = http2::SettingsFrame{}.serialize();
  for (std::size_t at = 0; at < message.size(); at += frame_size) {
    const auto piece = std::span(message).subspan(at, std::min(frame_size, message.size() - at));
    const auto frame = http2::DataFrame{http2::Bytes(piece.begin(), piece.end()), kRootStream}.serialize();
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

// The answer the road must give: the first message with a body that is not an empty dictionary is the answer.
quorlet::Result<RsdHandshake> expected_answer(std::span<const std::uint8_t> payload) {
  const auto closed = quorlet::DeviceError::unexpected_response("HTTP/2 connection closed by peer");
  if (payload.empty()) return std::unexpected(closed);
  auto object = XPCObject::decode(payload);
  // The whole body has arrived, so a body too short for its own header is malformed, not waiting for more.
  if (!object && is_incomplete_message(object.error()))
    return std::unexpected(quorlet::DeviceError::xpc(quorlet::xpc::XPCError::malformed_xpc()));
  if (!object) return error_of(object);
  if (const auto* dict = object->as<XPCDictionary>(); dict && dict->empty()) return std::unexpected(closed);
  return RsdHandshake::from_answer(object->to_plist());
}

bool same(const quorlet::Result<RsdHandshake>& a, const quorlet::Result<RsdHandshake>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->services == b->services && a->messaging_protocol_version == b->messaging_protocol_version &&
         a->uuid == b->uuid && a->properties == b->properties;
}

asio::awaitable<void> handshake(std::shared_ptr<testsupport::ScriptedSocketState> peer,
                                std::optional<quorlet::Result<RsdHandshake>>& answer) {
  answer = co_await RsdHandshake::create(
      std::make_unique<testsupport::ScriptedSocket>(co_await asio::this_coro::executor, peer));
}

}  // namespace

// Input: one byte for the DATA frame size, one for the read size, then the XPC payload of the answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> payload(data + 2, size - 2);
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  // Small frames and reads for small answers; one at the size cap still comes in a few thousand of each.
  const std::size_t fewest = payload.size() / 4096;
  peer->queue(device_bytes(payload, std::max(1 + std::size_t{data[0]} * 64, fewest)));
  peer->piece = std::max(1 + std::size_t{data[1]} * 64, fewest);
  std::optional<quorlet::Result<RsdHandshake>> answer;
  asio::io_context io;
  asio::co_spawn(io, handshake(peer, answer), asio::detached);
  io.run();
  if (!answer || !same(*answer, expected_answer(payload))) std::abort();
  return 0;
}
