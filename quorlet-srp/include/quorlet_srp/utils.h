// The hashing and byte rules that the SRP-6a client and server share (SHA-512 throughout).
//
// Numbers travel as big-endian byte strings. "Minimal" means without leading zero bytes (zero is the single byte
// 0x00); PAD widens to the 384 bytes of N. Which form each formula hashes is part of the protocol, so every
// function here says which one it expects.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "quorlet_srp/group.h"

namespace quorlet_srp {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 64>;

// SHA-512 of the concatenated parts.
Digest sha512(std::initializer_list<ByteView> parts);

// `s` widened to `n` bytes with leading zeros; `s` must not be longer than `n` (std::invalid_argument).
Bytes srp_pad(ByteView s, std::size_t n);

// k = H(bytes(N) | PAD(bytes(g))).
Digest srp_compute_k(const SrpGroup& group);
// u = H(A | B) over the minimal forms of A and B.
Digest srp_compute_u(ByteView a_pub_minimal, ByteView b_pub_minimal);
// x = H(salt | H(user | ":" | password)); nothing widened.
Digest srp_compute_x(ByteView user, ByteView password, ByteView salt);
// M1 = H((H(N) xor H(g)) | H(user) | salt | PAD(A) | PAD(B) | K), g hashed as its single byte.
Digest srp_compute_m1(const SrpGroup& group, ByteView user, ByteView salt, ByteView a_pub, ByteView b_pub,
                      ByteView key);
// M2 = H(A | M1 | K) with A minimal.
Digest srp_compute_m2(ByteView a_pub_minimal, ByteView m1, ByteView key);

}  // namespace quorlet_srp
