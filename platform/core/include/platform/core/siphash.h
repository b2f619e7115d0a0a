// SipHash-2-4, and the keyed hash of the tables that index peer input.
//
// The tables take keys a device chose; with a hash anyone can compute, a device can pick keys that all land in one
// run of slots and make every insertion walk it. Keyed with bytes drawn when the process starts, the hash is not
// known outside it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>

#include "platform/bytes/byte_reader.h"

namespace platform::core {

namespace siphash_detail {

struct State {
  std::uint64_t v0, v1, v2, v3;

  // Forced inline: a table hashes short keys, and a call per round would cost more than the round.
  [[gnu::always_inline]] constexpr void round() {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  [[gnu::always_inline]] constexpr void absorb(std::uint64_t m) {
    v3 ^= m;
    round(), round();
    v0 ^= m;
  }
};

}  // namespace siphash_detail

// The key is k0 then k1, each read little-endian.
constexpr std::uint64_t siphash24(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> data) {
  const auto k0 = platform::bytes::load_le<std::uint64_t, 0>(key.first<8>());
  const auto k1 = platform::bytes::load_le<std::uint64_t, 0>(key.last<8>());
  siphash_detail::State s{k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261,
                          k1 ^ 0x7465646279746573};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8)
    s.absorb(platform::bytes::load_le<std::uint64_t, 0>(data.subspan(at).first<8>()));
  // The last word: the bytes left over, and the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round(), s.round(), s.round(), s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The hash of a table key under this process's own key.
inline std::uint64_t table_hash(std::string_view key) {
  static const std::array<std::uint8_t, 16> process_key = [] {
    std::random_device random;
    std::array<std::uint8_t, 16> drawn{};
    for (auto& byte : drawn) byte = static_cast<std::uint8_t>(random());
    return drawn;
  }();
  return siphash24(process_key, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
}

}  // namespace platform::core
