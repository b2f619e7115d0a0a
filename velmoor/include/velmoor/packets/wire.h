// The byte types, field access and the internet checksum, shared by every header of the stack.
#pragma once

#include <algorithm>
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
// Pieces may be added at any split: a piece that starts inside a word is summed byte-swapped.
class ChecksumSum {
 public:
  void add(ByteView bytes) { add_piece(word_sum<false>(bytes.data(), nullptr, bytes.size()), bytes.size()); }
  // Copies `from` into the front of `to` (at least as long) and adds it, in one pass over the bytes.
  void add_copy(ByteView from, std::span<std::uint8_t> to) {
    add_piece(word_sum<true>(from.data(), to.first(from.size()).data(), from.size()), from.size());
  }
  // The bytes `piece` has summed, as if added here.
  void add(const ChecksumSum& piece) { add_piece(fold(piece.sum_), piece.odd_ ? 1 : 0); }
  // At a word boundary only, as the pseudo header's fields are.
  void add16(std::uint16_t word) { sum_ += word; }
  void add32(std::uint32_t value) { sum_ += (value >> 16) + (value & 0xFFFF); }
  // The one's complement of the folded sum.
  std::uint16_t finish() const { return static_cast<std::uint16_t>(~fold(sum_)); }

 private:
  static std::uint64_t fold(std::uint64_t sum) {
    sum = (sum >> 32) + (sum & 0xFFFFFFFF);
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return sum;
  }
  static std::uint64_t swap16(std::uint64_t word) { return (word << 8 | word >> 8) & 0xFFFF; }

  // The folded sum of `n` bytes as if they began a word, copied to `to` on the way when `Copy`. The sum does not
  // depend on byte order, so the bytes are summed as native 16-bit words and byte-swapped once at the end; sixteen
  // bytes at a time, as four 32-bit lanes that each gather the two 16-bit halves of theirs.
  template <bool Copy>
  static std::uint64_t word_sum(const std::uint8_t* from, std::uint8_t* to, std::size_t n) {
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    // A lane gains at most 2 * 0xFFFF a step: emptied well before it could overflow.
    constexpr std::size_t kStepsPerFlush = 1 << 15;
    std::uint64_t total = 0;
    std::size_t i = 0;
    while (i + 16 <= n) {
      Lanes lanes{};
      for (std::size_t steps = 0; steps < kStepsPerFlush && i + 16 <= n; ++steps, i += 16) {
        Lanes words;
        std::memcpy(&words, from + i, 16);
        if constexpr (Copy) std::memcpy(to + i, &words, 16);
        lanes += (words & 0xFFFF) + (words >> 16);
      }
      total += std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    }
    for (; i < n; i += 8) {
      // The last bytes, a word padded with zeros at the end: an odd last byte lands where a word's high byte does.
      std::uint64_t word = 0;
      const std::size_t length = std::min<std::size_t>(8, n - i);
      std::memcpy(&word, from + i, length);
      if constexpr (Copy) std::memcpy(to + i, from + i, length);
      total += (word & 0xFFFFFFFF) + (word >> 32);
    }
    std::uint64_t sum = fold(total);
    if constexpr (std::endian::native == std::endian::little) sum = swap16(sum);
    return sum;
  }

  void add_piece(std::uint64_t piece_sum, std::size_t length) {
    sum_ += odd_ ? swap16(piece_sum) : piece_sum;
    odd_ ^= (length & 1) != 0;
  }

  std::uint64_t sum_ = 0;
  bool odd_ = false;  // an odd count of bytes added so far: the next byte is the low byte of a word
};

inline std::uint16_t internet_checksum(ByteView bytes) {
  ChecksumSum sum;
  sum.add(bytes);
  return sum.finish();
}

}  // namespace velmoor::packets
