/*
 * Talks to a device's AFC file service in request and reply packets over one DeviceConnection.
 * request numbers a packet, sends it and reads the next packet as its answer; open, rename_path
 * and remove_path build their arguments and go through it. A client and the files it opens share
 * one Channel with the connection and the packet counter, so requests on it must run one after
 * another.
 */
#include "quorlet/services/afc/afc.h"

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/log/log.h"
#include "quorlet/services/afc/file.h"

namespace quorlet::services::afc {
namespace {

constexpr std::string_view kLogTarget = "quorlet::services::afc";
constexpr std::string_view kPacketLogTarget = "quorlet::services::afc::packet";

// Path arguments of RenamePath and RemovePath each end in a NUL byte.
void append_path(std::vector<std::uint8_t>& out, std::string_view path) {
  out.insert(out.end(), path.begin(), path.end());
  out.push_back(0);
}

}  // namespace

// Shared ownership lets an open file keep the connection object alive after the client that opened
// it is gone.
AfcClient::AfcClient(DeviceConnection connection) : channel_(std::make_shared<Channel>(std::move(connection))) {}

asio::awaitable<Result<void>> AfcClient::send_packet(AfcPacket packet) {
  const auto bytes = afc_packet_to_bytes(packet);
  co_return co_await channel_->connection.send_raw(bytes);
}

asio::awaitable<Result<AfcPacket>> AfcClient::read_packet() {
  auto head = co_await channel_->connection.read_raw(kAfcHeaderSize);
  if (!head) co_return error_of(head);
  // The span is made from a bare pointer, so it needs read_raw to have returned the full header.
  // Parsing also makes sure that neither subtraction below can wrap.
  auto header = parse_afc_reply_header(std::span<const std::uint8_t, kAfcHeaderSize>(head->data(), kAfcHeaderSize));
  if (!header) co_return error_of(header);

  AfcPacket packet;
  packet.header = *header;
  // header_payload_len counts the 40-byte header too, and entire_len counts everything. With 48
  // and 148, 8 bytes are read here and 100 as payload.
  auto header_payload = co_await channel_->connection.read_raw(header->header_payload_len - kAfcHeaderSize);
  if (!header_payload) co_return error_of(header_payload);
  packet.header_payload = std::move(*header_payload);
  if (header->entire_len != header->header_payload_len) {
    auto payload = co_await channel_->connection.read_raw(header->entire_len - header->header_payload_len);
    if (!payload) co_return error_of(payload);
    packet.payload = std::move(*payload);
  }
  LOG_DEBUG(kPacketLogTarget, "Recv afc: {}", debug_string(packet));
  // Comes after the whole packet is read, so an error status leaves the connection at the start of
  // the next packet.
  co_return check_afc_reply(std::move(packet));
}

asio::awaitable<Result<AfcPacket>> AfcClient::request(AfcOpcode operation, std::vector<std::uint8_t> header_payload,
                                                      std::vector<std::uint8_t> payload) {
  // The number is used up even if sending fails. The reply's number is not compared with it: order
  // alone pairs the two.
  const std::uint64_t packet_num = channel_->packet_num++;
  auto packet = make_afc_packet(packet_num, operation, std::move(header_payload), std::move(payload));
  if (auto sent = co_await send_packet(std::move(packet)); !sent) co_return error_of(sent);
  co_return co_await read_packet();
}

asio::awaitable<Result<std::unique_ptr<AfcFileDescriptor>>> AfcClient::open(std::string path, AfcOpenMode mode) {
  std::vector<std::uint8_t> header_payload;
  // Eight bytes of mode come first, then the path without a NUL; header_payload_len tells where it
  // ends.
  platform::bytes::append_le<std::uint64_t>(header_payload, static_cast<std::uint64_t>(mode));
  header_payload.insert(header_payload.end(), path.begin(), path.end());
  auto reply = co_await request(AfcOpcode::FileOpen, std::move(header_payload), {});
  if (!reply) co_return error_of(reply);
  const auto fd = platform::bytes::load_le<std::uint64_t>(reply->header_payload, 0);
  if (!fd) {
    LOG_WARN(kLogTarget, "Header payload fd is less than 8 bytes");
    co_return std::unexpected(
        DeviceError::unexpected_response("AFC FileOpen response header payload too short for fd"));
  }
  // A bare success status also has 8 bytes of header payload (the code 0); only a FileOpenRes carries a descriptor.
  if (reply->header.operation != AfcOpcode::FileOpenRes) {
    co_return std::unexpected(DeviceError::unexpected_response(
        fmt::format("AFC FileOpen response is {}, not FileOpenRes", reply->header.operation)));
  }
  co_return std::make_unique<AfcFileDescriptor>(*this, *fd, std::move(path));
}

asio::awaitable<Result<void>> AfcClient::rename_path(std::string from, std::string to) {
  std::vector<std::uint8_t> names;
  // The old path must come first: "a" and "bc" become 61 00 62 63 00.
  append_path(names, from);
  append_path(names, to);
  auto reply = co_await request(AfcOpcode::RenamePath, std::move(names), {});
  if (!reply) co_return error_of(reply);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AfcClient::remove_path(std::string path) {
  std::vector<std::uint8_t> name;
  append_path(name, path);
  auto reply = co_await request(AfcOpcode::RemovePath, std::move(name), {});
  if (!reply) co_return error_of(reply);
  co_return Result<void>{};
}

// Resets the socket inside the shared Channel, so files opened through this client lose it too.
void AfcClient::close() { channel_->connection.socket.reset(); }

}  // namespace quorlet::services::afc
