/*
 * Writes to and closes one open file on the device, sending its descriptor number with each
 * request through an AfcClient. The owner has to await close before destroying the object, as the
 * destructor cannot await a reply and only reports the omission.
 */
#include "quorlet/services/afc/file.h"

#include <algorithm>
#include <cstdio>

#include "platform/bytes/byte_writer.h"

namespace quorlet::services::afc {

// client_ is built from the opener's Channel, so nothing here refers back to the AfcClient that
// was passed in.
AfcFileDescriptor::AfcFileDescriptor(AfcClient& client, std::uint64_t fd, std::string path)
    : path_(std::move(path)), client_(client.channel_), fd_(fd) {}

AfcFileDescriptor::~AfcFileDescriptor() {
  // fprintf rather than fmt::print: a destructor must not throw when standard error is gone.
  if (!closed_) {
    std::fprintf(stderr, "error: AFC file descriptor was destroyed without being closed (%s)\n", path_.c_str());
  }
}

std::vector<std::uint8_t> AfcFileDescriptor::fd_bytes() const {
  std::vector<std::uint8_t> bytes;
  // Little-endian in 8 bytes: descriptor 3 becomes 03 and seven zeros.
  platform::bytes::append_le<std::uint64_t>(bytes, fd_);
  return bytes;
}

asio::awaitable<Result<AfcPacket>> AfcFileDescriptor::send_packet(AfcOpcode operation,
                                                                  std::vector<std::uint8_t> header_payload,
                                                                  std::vector<std::uint8_t> payload) {
  co_return co_await client_.request(operation, std::move(header_payload), std::move(payload));
}

// Each chunk waits for its reply before the next is sent. Two and a half chunks make three
// requests; empty input sends none and succeeds. After an error, the chunks already acknowledged
// are not undone.
asio::awaitable<Result<void>> AfcFileDescriptor::write_entire(std::vector<std::uint8_t> bytes) {
  for (std::size_t offset = 0; offset < bytes.size(); offset += kAfcWriteChunk) {
    const auto end = offset + std::min(kAfcWriteChunk, bytes.size() - offset);
    std::vector<std::uint8_t> piece(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto reply = co_await send_packet(AfcOpcode::Write, fd_bytes(), std::move(piece)); !reply) {
      co_return error_of(reply);
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AfcFileDescriptor::close() {
  if (auto reply = co_await send_packet(AfcOpcode::FileClose, fd_bytes(), {}); !reply) {
    co_return error_of(reply);
  }
  // Reached only when the device has accepted the close, so a failed one still leads to the
  // destructor's message.
  closed_ = true;
  co_return Result<void>{};
}

}  // namespace quorlet::services::afc
