// Owning BIGNUM handles and the conversions between numbers and the byte forms of the protocol.
#pragma once

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>

#include "quorlet_srp/utils.h"

namespace quorlet_srp::bn {

struct Free {
  void operator()(BIGNUM* n) const noexcept { BN_clear_free(n); }
};
struct FreeCtx {
  void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
using Number = std::unique_ptr<BIGNUM, Free>;
using Context = std::unique_ptr<BN_CTX, FreeCtx>;

// A failed allocation or operation inside OpenSSL is a broken invariant, not a protocol outcome.
inline void check(int ok) {
  if (ok != 1) throw std::runtime_error("OpenSSL big-number operation failed");
}

inline Number make() {
  Number n(BN_new());
  if (!n) throw std::runtime_error("OpenSSL big-number allocation failed");
  return n;
}

inline Context make_context() {
  Context c(BN_CTX_new());
  if (!c) throw std::runtime_error("OpenSSL big-number allocation failed");
  return c;
}

// int(s): big-endian, the empty string is 0.
inline Number from_bytes(ByteView s) {
  Number n(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  if (!n) throw std::runtime_error("OpenSSL big-number allocation failed");
  return n;
}

// bytes(n): minimal big-endian, 0 as the single byte 0x00.
inline Bytes to_bytes(const BIGNUM* n) {
  if (BN_is_zero(n)) return Bytes{0};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

// Exponents that are secrets take the constant-time ladder.
inline void mark_secret(BIGNUM* n) { BN_set_flags(n, BN_FLG_CONSTTIME); }

}  // namespace quorlet_srp::bn
