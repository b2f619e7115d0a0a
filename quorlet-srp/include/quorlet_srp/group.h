// The SRP-6a group every pairing uses: the 3072-bit prime of RFC 5054 (the same prime as RFC 3526's 3072-bit
// MODP group) with generator 5.
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/bn.h>

namespace quorlet_srp {

class SrpGroup {
 public:
  SrpGroup();
  ~SrpGroup();
  SrpGroup(const SrpGroup&) = delete;
  SrpGroup& operator=(const SrpGroup&) = delete;

  const BIGNUM* n() const noexcept { return n_; }
  const BIGNUM* g() const noexcept { return g_; }
  // bytes(N): 384 big-endian bytes, starting with 0xFF.
  const std::vector<std::uint8_t>& n_bytes() const noexcept { return n_bytes_; }
  // bytes(g): the single byte 0x05.
  const std::vector<std::uint8_t>& g_bytes() const noexcept { return g_bytes_; }

 private:
  BIGNUM* n_;
  BIGNUM* g_;
  std::vector<std::uint8_t> n_bytes_;
  std::vector<std::uint8_t> g_bytes_;
};

// The one group of the process, built on first use and read-only afterwards.
const SrpGroup& srp_group();

}  // namespace quorlet_srp
