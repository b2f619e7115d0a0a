// The byte types, field access and the internet checksum, shared by every header of the stack.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"

namespace velmoor::packets {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;
// The stack's host and peer addresses are always of one version.
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// Fields are read and written by the platform's checked loads and stores.
using platform::bytes::load_be;
using platform::bytes::store_be;

// Running one's-complement sum of big-endian 16-bit words; an odd last byte is the high byte of a final word.
class ChecksumSum {
 public:
  void add(ByteView bytes) {
    // The one's-complement sum does not depend on byte order, so whole payloads are summed eight bytes at a time
    // in the machine's order and byte-swapped once at the end.
    std::uint64_t native = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      native += word;
      native += native < word;  // end-around carry
    }
    native = (native >> 32) + (native & 0xFFFFFFFF);
    native = (native >> 16) + (native & 0xFFFF);
    native = (native >> 16) + (native & 0xFFFF);
    native = (native >> 16) + (native & 0xFFFF);
    if constexpr (std::endian::native == std::endian::little) {
      native = static_cast<std::uint16_t>(native << 8 | native >> 8);
    }
    sum_ += native;
    for (; i + 1 < bytes.size(); i += 2) sum_ += load_be<std::uint16_t>(bytes, i).value();
    if (i < bytes.size()) sum_ += std::uint64_t{bytes[i]} << 8;
  }
  void add16(std::uint16_t word) { sum_ += word; }
  void add32(std::uint32_t value) { sum_ += (value >> 16) + (value & 0xFFFF); }
  // The one's complement of the folded sum.
  std::uint16_t finish() const {
    std::uint64_t sum = sum_;
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint16_t>(~sum);
  }

 private:
  std::uint64_t sum_ = 0;
};

inline std::uint16_t internet_checksum(ByteView bytes) {
  ChecksumSum sum;
  sum.add(bytes);
  return sum.finish();
}

}  // namespace velmoor::packets
