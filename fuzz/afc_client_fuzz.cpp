// The device's side of replacing a file over AFC, as the pairing-file install does it: open a temporary file, write
// it in chunks, close it and rename it over the target, removing it when a step fails. The replies are read in reads
// of the input's chosen size and once whole; the outcome and what the client sent are the same either way. What the
// client sent are requests numbered one after another; a success means the device was sent every byte of the file,
// in order, then asked to close and rename it, and a failure once the file was opened ends by removing it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "backend/install.h"
#include "platform/bytes/byte_reader.h"
#include "quorlet/connection.h"
#include "quorlet/services/afc/afc.h"
#include "quorlet/services/afc/file.h"
#include "support/scripted_socket.h"

using namespace quorlet::services::afc;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Outcome {
  std::optional<quorlet::Result<void>> result;
  Bytes written;
};

asio::awaitable<void> replace(std::shared_ptr<testsupport::ScriptedSocketState> peer, Bytes file,
                              std::optional<quorlet::Result<void>>& result) {
  AfcClient afc(quorlet::DeviceConnection(
      std::make_unique<testsupport::ScriptedSocket>(co_await asio::this_coro::executor, peer), "fuzz"));
  result = co_await tallowick::backend::install::replace_file(afc, "/Documents/pairingFile.plist", std::move(file));
}

Outcome run(std::span<const std::uint8_t> device, std::size_t piece, const Bytes& file) {
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  peer->piece = piece;
  peer->queue(device);
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(io, replace(peer, file, outcome.result), asio::detached);
  io.run();
  outcome.written = std::move(peer->written);
  return outcome;
}

// The requests the client sent, whole and numbered from 0; aborts on anything else.
std::vector<AfcPacket> requests_in(std::span<const std::uint8_t> written) {
  std::vector<AfcPacket> requests;
  while (!written.empty()) {
    if (written.size() < kAfcHeaderSize) std::abort();
    AfcPacket packet;
    packet.header.magic = platform::bytes::load_le<std::uint64_t>(written, 0).value();
    packet.header.entire_len = platform::bytes::load_le<std::uint64_t>(written, 8).value();
    packet.header.header_payload_len = platform::bytes::load_le<std::uint64_t>(written, 16).value();
    packet.header.packet_num = platform::bytes::load_le<std::uint64_t>(written, 24).value();
    packet.header.operation = static_cast<AfcOpcode>(platform::bytes::load_le<std::uint64_t>(written, 32).value());
    const auto& h = packet.header;
    if (h.magic != kAfcMagic || h.packet_num != requests.size() || h.header_payload_len < kAfcHeaderSize ||
        h.entire_len < h.header_payload_len || h.entire_len > written.size())
      std::abort();
    const auto body = written.subspan(kAfcHeaderSize, h.entire_len - kAfcHeaderSize);
    packet.header_payload.assign(body.begin(),
                                 body.begin() + static_cast<std::ptrdiff_t>(h.header_payload_len - kAfcHeaderSize));
    packet.payload.assign(body.begin() + static_cast<std::ptrdiff_t>(h.header_payload_len - kAfcHeaderSize),
                          body.end());
    written = written.subspan(h.entire_len);
    requests.push_back(std::move(packet));
  }
  return requests;
}

void check_success(const std::vector<AfcPacket>& requests, const Bytes& file) {
  if (requests.size() < 3 || requests.front().header.operation != AfcOpcode::FileOpen ||
      requests[requests.size() - 2].header.operation != AfcOpcode::FileClose ||
      requests.back().header.operation != AfcOpcode::RenamePath)
    std::abort();
  Bytes sent;
  for (std::size_t i = 1; i + 2 < requests.size(); ++i) {
    if (requests[i].header.operation != AfcOpcode::Write) std::abort();
    sent.insert(sent.end(), requests[i].payload.begin(), requests[i].payload.end());
  }
  if (sent != file) std::abort();
}

}  // namespace

// Input: a byte for the size of reads, one for the size of the file (up to 251 × 61 bytes; the last four values
// take one to four full Write chunks and a part), then the device's replies.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + std::size_t{data[0]} * 3;
  Bytes file(data[1] < 252 ? std::size_t{data[1]} * 61 : (data[1] - 251u) * kAfcWriteChunk + 61);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  const std::span<const std::uint8_t> device(data + 2, size - 2);

  const Outcome whole = run(device, device.size(), file);
  const Outcome chunked = run(device, piece, file);
  if (!whole.result || !chunked.result || *whole.result != *chunked.result || whole.written != chunked.written)
    std::abort();
  const auto requests = requests_in(whole.written);
  if (*whole.result) {
    check_success(requests, file);
  } else if (requests.size() > 1 && requests.back().header.operation != AfcOpcode::RemovePath) {
    std::abort();
  }
  return 0;
}
