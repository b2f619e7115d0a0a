// SRP-6a public values as a peer sends them, on both sides. An honest exchange built from the input's secrets
// agrees on the key and each side accepts the other's proof, but not that proof with one bit changed or cut short; a
// peer value and the same number written with leading zeros give the same outcome; zero, N and values wider than N
// are refused however they are written, naming the refused value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "quorlet_srp/srp.h"

using namespace quorlet_srp;

namespace {

constexpr std::uint8_t kUser[] = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};

// The next `n` bytes of the input, fewer at its end.
ByteView take(ByteView& input, std::size_t n) {
  const ByteView out = input.first(std::min(n, input.size()));
  input = input.subspan(out.size());
  return out;
}

ByteView minimal(ByteView value) {
  while (value.size() > 1 && value.front() == 0) value = value.subspan(1);
  return value;
}

bool same(const SrpOutcome& a, const SrpOutcome& b) {
  return a.key() == b.key() && a.client_proof() == b.client_proof() && a.server_proof() == b.server_proof();
}

// `proof` accepted by `check`, and refused as the proof of `side` when one bit of it (chosen by `at`) changes or its
// last byte is missing.
template <class Check>
void check_proof(const Digest& proof, std::uint8_t at, const char* side, Check check) {
  const auto refused = [&](ByteView other) {
    const auto result = check(other);
    return !result && result.error() == SrpAuthError::bad_record_mac(side);
  };
  Bytes changed(proof.begin(), proof.end());
  changed[at % changed.size()] ^= static_cast<std::uint8_t>(1u << (at % 8));
  if (!check(proof) || !refused(changed) || !refused(ByteView(proof).first(proof.size() - 1))) std::abort();
}

template <class Process>
void check_peer_value(ByteView value, const char* name, Process process) {
  const auto outcome = process(value);
  if (!outcome && outcome.error().debug() != std::string("IllegalParameter(\"") + name + "\")") std::abort();
  const ByteView shortest = minimal(value);
  const bool zero = shortest.empty() || (shortest.size() == 1 && shortest[0] == 0);
  const bool n = std::ranges::equal(shortest, srp_group().n_bytes());
  if ((zero || n) && outcome) std::abort();
  if (value.size() > srp_group().n_bytes().size()) {
    if (outcome) std::abort();
    return;
  }
  const auto agrees = [&](const auto& other) {
    return outcome ? other && same(*outcome, *other) : !other && other.error() == outcome.error();
  };
  if (!agrees(process(shortest))) std::abort();
  // Three leading zeros more change nothing either, while the value still fits the width of N.
  Bytes padded(3, 0);
  padded.insert(padded.end(), value.begin(), value.end());
  if (padded.size() <= srp_group().n_bytes().size() && !agrees(process(padded))) std::abort();
}

}  // namespace

// Input: a (32 bytes), b (32 bytes), a salt and a password of one length byte each, then the peer value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  const ByteView a = take(input, 32);
  const ByteView b = take(input, 32);
  const ByteView length = take(input, 1);
  const ByteView salt = take(input, length.empty() ? 0 : length[0]);
  const ByteView password_length = take(input, 1);
  const ByteView password = take(input, password_length.empty() ? 0 : password_length[0]);
  const ByteView peer = input;

  const SrpClient client(srp_group());
  const SrpServer server(srp_group());
  const Bytes verifier = client.compute_verifier(kUser, password, salt);
  const Bytes a_pub = client.compute_a_pub(a);
  const Bytes b_pub = server.compute_b_pub(b, verifier);
  const auto client_side = client.process_reply(a, kUser, password, salt, b_pub);
  const auto server_side = server.process_reply(b, verifier, a_pub, kUser, salt);
  // N is prime, so g^a is never a multiple of it; k·v + g^b is one for no secret anyone will find.
  if (!client_side || !server_side || client_side->key() != server_side->key()) std::abort();
  check_proof(server_side->proof(), b.empty() ? 0 : b[0], "server",
              [&](ByteView proof) { return client_side->check_server_proof(proof); });
  check_proof(client_side->proof(), a.empty() ? 0 : a[0], "client",
              [&](ByteView proof) { return server_side->check_client_proof(proof); });

  check_peer_value(peer, "b_pub",
                   [&](ByteView value) { return client.process_reply(a, kUser, password, salt, value); });
  check_peer_value(peer, "a_pub",
                   [&](ByteView value) { return server.process_reply(b, verifier, value, kUser, salt); });
  return 0;
}
