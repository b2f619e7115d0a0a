/*
 * Carries out both sides of the SRP-6a exchange. Each side derives its public value from a secret
 * exponent, then process_reply() takes the peer's value, refuses unusable ones, computes the
 * shared number S and passes it to finish(), which derives the key and both proofs. The outcome
 * holds the proof to send and the one to expect from the peer. Nothing but the group is kept
 * between calls, so the caller must pass the same a or b to process_reply() that produced the
 * public value it sent.
 */
#include "quorlet_srp/srp.h"

#include <openssl/crypto.h>

#include "bignum.h"

namespace quorlet_srp {

namespace {

// Any kind other than IllegalParameter prints as BadRecordMac, so a new kind needs its own branch.
const char* kind_name(SrpAuthError::Kind kind) {
  return kind == SrpAuthError::Kind::IllegalParameter ? "IllegalParameter" : "BadRecordMac";
}

// The length test must come first, because CRYPTO_memcmp reads 64 bytes from both sides.
bool proof_matches(const Digest& expected, ByteView proof) {
  return proof.size() == expected.size() && CRYPTO_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

// The result lies in 0 to N-1. BN_mod_exp looks at the flag on the exponent, so a secret one has
// to be marked before this call.
bn::Number mod_exp(const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* n, BN_CTX* ctx) {
  bn::Number out = bn::make();
  bn::check(BN_mod_exp(out.get(), base, exponent, n, ctx));
  return out;
}

bn::Number from_digest(const Digest& digest) { return bn::from_bytes(digest); }

// g^int(secret) mod N.
bn::Number public_power(const SrpGroup& group, ByteView secret, BN_CTX* ctx) {
  bn::Number exponent = bn::from_bytes(secret);
  bn::mark_secret(exponent.get());
  return mod_exp(group.g(), exponent.get(), group.n(), ctx);
}

// v = g^x mod N.
bn::Number verifier(const SrpGroup& group, ByteView user, ByteView password, ByteView salt, BN_CTX* ctx) {
  bn::Number x = from_digest(srp_compute_x(user, password, salt));
  bn::mark_secret(x.get());
  return mod_exp(group.g(), x.get(), group.n(), ctx);
}

// B = ((k·v) mod N + g^b mod N) mod N.
bn::Number server_public(const SrpGroup& group, ByteView b, const BIGNUM* v, BN_CTX* ctx) {
  bn::Number k = from_digest(srp_compute_k(group));
  bn::Number kv = bn::make();
  bn::check(BN_mod_mul(kv.get(), k.get(), v, group.n(), ctx));
  bn::Number gb = public_power(group, b, ctx);
  bn::Number out = bn::make();
  bn::check(BN_mod_add(out.get(), kv.get(), gb.get(), group.n(), ctx));
  return out;
}

// A peer's value must fit the width of N (it is widened for M1) and must not be a multiple of N.
bool acceptable_peer_value(const SrpGroup& group, ByteView value, const BIGNUM* number, BN_CTX* ctx) {
  // Counts the bytes as received, leading zeros included. An empty value passes here but is the
  // number 0 and fails the test below.
  if (value.size() > group.n_bytes().size()) return false;
  bn::Number rest = bn::make();
  bn::check(BN_nnmod(rest.get(), number, group.n(), ctx));
  // If A were a multiple of N, the server's S would be 0 whatever the verifier is.
  return !BN_is_zero(rest.get());
}

// K = H(bytes(S)), then M1 and M2; both sides end the same way.
template <class Outcome>
Outcome finish(const SrpGroup& group, ByteView user, ByteView salt, ByteView a_bytes, ByteView b_bytes,
               const BIGNUM* s) {
  Bytes s_bytes = bn::to_bytes(s);
  const Digest key = sha512({s_bytes});
  // Wiped before the vector releases its memory; unlike a plain memset, this call is not dropped
  // as a dead store.
  OPENSSL_cleanse(s_bytes.data(), s_bytes.size());
  const Digest m1 = srp_compute_m1(group, user, salt, a_bytes, b_bytes, key);
  // The constructor takes the client's proof before the server's. M2 hashes A exactly as given, so
  // a_bytes must already be minimal.
  return Outcome(key, m1, srp_compute_m2(a_bytes, m1, key));
}

}  // namespace

std::string SrpAuthError::debug() const { return std::string(kind_name(kind_)) + "(\"" + text_ + "\")"; }

// Each copy of an outcome wipes its own key; the proofs are left as they are.
SrpOutcome::~SrpOutcome() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::expected<void, SrpAuthError> SrpClientOutcome::check_server_proof(ByteView proof) const {
  if (!proof_matches(server_proof_, proof)) return std::unexpected(SrpAuthError::bad_record_mac("server"));
  return {};
}

std::expected<void, SrpAuthError> SrpServerOutcome::check_client_proof(ByteView proof) const {
  if (!proof_matches(client_proof_, proof)) return std::unexpected(SrpAuthError::bad_record_mac("client"));
  return {};
}

Bytes SrpClient::compute_a_pub(ByteView a) const {
  bn::Context ctx = bn::make_context();
  return bn::to_bytes(public_power(group_, a, ctx.get()).get());
}

// The result is the v that both server methods expect.
Bytes SrpClient::compute_verifier(ByteView user, ByteView password, ByteView salt) const {
  bn::Context ctx = bn::make_context();
  return bn::to_bytes(verifier(group_, user, password, salt, ctx.get()).get());
}

std::expected<SrpClientOutcome, SrpAuthError> SrpClient::process_reply(ByteView a, ByteView user, ByteView password,
                                                                       ByteView salt, ByteView b_pub) const {
  bn::Context ctx = bn::make_context();
  const BIGNUM* n = group_.n();
  // A is computed again from a, so the caller need not pass it in.
  bn::Number big_a = public_power(group_, a, ctx.get());
  bn::Number big_b = bn::from_bytes(b_pub);
  if (!acceptable_peer_value(group_, b_pub, big_b.get(), ctx.get()))
    return std::unexpected(SrpAuthError::illegal_parameter("b_pub"));

  const Bytes a_bytes = bn::to_bytes(big_a.get());
  // Converting back from the number drops leading zeros the peer may have sent, so both sides hash
  // the same bytes for u. The value is not reduced mod N.
  const Bytes b_bytes = bn::to_bytes(big_b.get());
  bn::Number u = from_digest(srp_compute_u(a_bytes, b_bytes));
  bn::Number k = from_digest(srp_compute_k(group_));
  bn::Number x = from_digest(srp_compute_x(user, password, salt));
  bn::mark_secret(x.get());
  bn::Number v = mod_exp(group_.g(), x.get(), n, ctx.get());

  // base = (N + B - (k·v mod N)) mod N
  bn::Number kv = bn::make();
  bn::check(BN_mod_mul(kv.get(), k.get(), v.get(), n, ctx.get()));
  bn::Number base = bn::make();
  // Adding N first keeps the difference positive, since kv is below N. In small numbers, N = 23, B
  // = 9 and kv = 4 give 28, which reduces to 5.
  bn::check(BN_add(base.get(), n, big_b.get()));
  bn::check(BN_sub(base.get(), base.get(), kv.get()));
  bn::check(BN_nnmod(base.get(), base.get(), n, ctx.get()));
  // exponent = a + u·x
  bn::Number exponent = bn::make();
  // Not reduced mod N, because exponents do not repeat with period N. If v matches the password,
  // the base equals g^b and S is g^(b·(a + u·x)), the same number the server reaches.
  bn::check(BN_mul(exponent.get(), u.get(), x.get(), ctx.get()));
  bn::Number a_number = bn::from_bytes(a);
  bn::check(BN_add(exponent.get(), exponent.get(), a_number.get()));
  bn::mark_secret(exponent.get());
  bn::Number s = mod_exp(base.get(), exponent.get(), n, ctx.get());

  return finish<SrpClientOutcome>(group_, user, salt, a_bytes, b_bytes, s.get());
}

Bytes SrpServer::compute_b_pub(ByteView b, ByteView v) const {
  bn::Context ctx = bn::make_context();
  bn::Number v_number = bn::from_bytes(v);
  return bn::to_bytes(server_public(group_, b, v_number.get(), ctx.get()).get());
}

std::expected<SrpServerOutcome, SrpAuthError> SrpServer::process_reply(ByteView b, ByteView v, ByteView a_pub,
                                                                       ByteView user, ByteView salt) const {
  bn::Context ctx = bn::make_context();
  const BIGNUM* n = group_.n();
  bn::Number v_number = bn::from_bytes(v);
  bn::Number big_a = bn::from_bytes(a_pub);
  // B is rebuilt from b and v, so both must be the ones given to compute_b_pub(). Otherwise u and
  // M1 differ from the client's and its proof does not match.
  bn::Number big_b = server_public(group_, b, v_number.get(), ctx.get());
  if (!acceptable_peer_value(group_, a_pub, big_a.get(), ctx.get()))
    return std::unexpected(SrpAuthError::illegal_parameter("a_pub"));

  const Bytes a_bytes = bn::to_bytes(big_a.get());
  const Bytes b_bytes = bn::to_bytes(big_b.get());
  bn::Number u = from_digest(srp_compute_u(a_bytes, b_bytes));
  // S = ((A · (v^u mod N)) mod N)^b mod N
  bn::Number vu = mod_exp(v_number.get(), u.get(), n, ctx.get());
  bn::Number base = bn::make();
  // A may be N or larger as long as it fits the width; the modular product reduces it.
  bn::check(BN_mod_mul(base.get(), big_a.get(), vu.get(), n, ctx.get()));
  bn::Number b_number = bn::from_bytes(b);
  bn::mark_secret(b_number.get());
  bn::Number s = mod_exp(base.get(), b_number.get(), n, ctx.get());

  return finish<SrpServerOutcome>(group_, user, salt, a_bytes, b_bytes, s.get());
}

}  // namespace quorlet_srp
