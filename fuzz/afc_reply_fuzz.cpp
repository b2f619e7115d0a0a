// AFC replies as a device sends them: header checks, bounded lengths, Status codes. A packet the header lets through
// is written back by the encoder to exactly the bytes it was read from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quorlet/services/afc/packet.h"

using namespace quorlet::services::afc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= kAfcHeaderSize) {
    const auto packet_bytes = input;
    auto header = parse_afc_reply_header(input.first<kAfcHeaderSize>());
    input = input.subspan(kAfcHeaderSize);
    if (!header) break;
    const std::uint64_t header_payload = header->header_payload_len - kAfcHeaderSize;
    const std::uint64_t payload = header->entire_len - header->header_payload_len;
    if (header_payload + payload > input.size()) break;
    AfcPacket packet;
    packet.header = *header;
    packet.header_payload.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(header_payload));
    input = input.subspan(header_payload);
    packet.payload.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(payload));
    input = input.subspan(payload);
    if (!std::ranges::equal(afc_packet_to_bytes(packet), packet_bytes.first(packet_bytes.size() - input.size())))
      std::abort();
    (void)debug_string(packet);
    if (auto reply = check_afc_reply(std::move(packet)); !reply) (void)reply.error().message();
  }
  return 0;
}
