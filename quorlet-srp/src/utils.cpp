/*
 * Computes the hashes of the protocol, all through sha512(), which joins its parts without lengths
 * or separators. Both sides must therefore agree on the order and width of the parts, or their
 * keys and proofs differ.
 */
#include "quorlet_srp/utils.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace quorlet_srp {

Digest sha512(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Digest digest{};
  unsigned int length = 0;
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) == 1;
  // After a failure the remaining steps are skipped, and a single throw below covers them all.
  for (ByteView part : parts) ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
  if (!ok) throw std::runtime_error("SHA-512 is not available");
  return digest;
}

Bytes srp_pad(ByteView s, std::size_t n) {
  if (s.size() > n) throw std::invalid_argument("value longer than the padded width");
  Bytes out(n, 0);
  // Right-aligned, so the number keeps its value: 05 widened to 384 bytes is 383 zeros and then
  // 05.
  std::copy(s.begin(), s.end(), out.end() - static_cast<std::ptrdiff_t>(s.size()));
  return out;
}

Digest srp_compute_k(const SrpGroup& group) {
  // sha512() gets views only. The temporary from srp_pad() lives until the end of this full
  // expression, so the call must stay inside it.
  return sha512({group.n_bytes(), srp_pad(group.g_bytes(), group.n_bytes().size())});
}

Digest srp_compute_u(ByteView a_pub_minimal, ByteView b_pub_minimal) { return sha512({a_pub_minimal, b_pub_minimal}); }

Digest srp_compute_x(ByteView user, ByteView password, ByteView salt) {
  static constexpr std::uint8_t kColon[] = {':'};
  // The colon keeps user "ab" with password "c" apart from user "a" with password "bc".
  const Digest inner = sha512({user, kColon, password});
  return sha512({salt, inner});
}

Digest srp_compute_m1(const SrpGroup& group, ByteView user, ByteView salt, ByteView a_pub, ByteView b_pub,
                      ByteView key) {
  const Digest hn = sha512({group.n_bytes()});
  const Digest hg = sha512({group.g_bytes()});
  Digest hn_xor_hg{};
  for (std::size_t i = 0; i < hn.size(); ++i) hn_xor_hg[i] = hn[i] ^ hg[i];
  const std::size_t width = group.n_bytes().size();
  // srp_pad() throws if A or B is longer than N, so callers check the peer's length first.
  return sha512({hn_xor_hg, sha512({user}), salt, srp_pad(a_pub, width), srp_pad(b_pub, width), key});
}

Digest srp_compute_m2(ByteView a_pub_minimal, ByteView m1, ByteView key) { return sha512({a_pub_minimal, m1, key}); }

}  // namespace quorlet_srp
