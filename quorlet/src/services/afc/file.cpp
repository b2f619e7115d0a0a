#include "quorlet/services/afc/file.h"

#include <algorithm>
#include <cstdio>

namespace quorlet::services::afc {

AfcFileDescriptor::AfcFileDescriptor(AfcClient& client, std::uint64_t fd, std::string path)
    : path_(std::move(path)), client_(client), fd_(fd) {}

AfcFileDescriptor::~AfcFileDescriptor() {
  // fprintf rather than fmt::print: a destructor must not throw when standard error is gone.
  if (!closed_) {
    std::fprintf(stderr, "error: AFC file descriptor was destroyed without being closed (%s)\n", path_.c_str());
  }
}

asio::awaitable<Result<AfcPacket>> AfcFileDescriptor::send_packet(AfcOpcode operation,
                                                                  std::span<const std::uint8_t> header_payload,
                                                                  std::span<const std::uint8_t> payload) {
  co_return co_await client_.request(operation, header_payload, payload);
}

asio::awaitable<Result<void>> AfcFileDescriptor::write_entire(std::span<const std::uint8_t> bytes) {
  const auto fd = u64_le_bytes(fd_);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kAfcWriteChunk) {
    const auto piece = bytes.subspan(offset, std::min(kAfcWriteChunk, bytes.size() - offset));
    if (auto reply = co_await send_packet(AfcOpcode::Write, fd, piece); !reply) {
      co_return error_of(reply);
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AfcFileDescriptor::close() {
  if (auto reply = co_await send_packet(AfcOpcode::FileClose, u64_le_bytes(fd_), {}); !reply) {
    co_return error_of(reply);
  }
  closed_ = true;
  co_return Result<void>{};
}

}  // namespace quorlet::services::afc
