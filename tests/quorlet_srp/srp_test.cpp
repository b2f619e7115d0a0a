// SRP-6a over the 3072-bit group, checked against python3-srp (an independent implementation) and against the
// protocol's own edge cases.
#include "quorlet_srp/srp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace {

using quorlet_srp::Bytes;
using quorlet_srp::srp_group;
using quorlet_srp::SrpAuthError;
using quorlet_srp::SrpClient;
using quorlet_srp::SrpServer;

// The user name goes into the verifier and the proofs, so it has to be the one the Python vectors
// were made with.
const Bytes kUser = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};

// Reads two digits per byte, so "0aff" gives 0x0A, 0xFF. An odd last digit is dropped, and empty
// text gives no bytes.
Bytes hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes bytes_of(const auto& digest) { return Bytes(digest.begin(), digest.end()); }

// The script runs once per process, on first use, and later calls share its parsed output. If it
// fails, the exception leaves the static unset, so the next test that asks runs it again.
const nlohmann::json& peer_vectors() {
  static const nlohmann::json vectors = [] {
    const auto done = testsupport::run({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/tests/quorlet_srp/srp_peer.py"});
    if (done.status != 0) throw std::runtime_error("srp_peer.py failed: " + done.output);
    return nlohmann::json::parse(done.output);
  }();
  return vectors;
}

// Multiplies the big-endian N by a small factor, from the last byte to the first. With factor 2, a
// byte 0xFF and carry 1 give 511 (0x1FF): 0xFF is stored and 1 carried on.
Bytes times_n(unsigned factor) {
  Bytes out(385, 0);
  unsigned carry = 0;
  const Bytes& n = srp_group().n_bytes();
  for (std::size_t i = n.size(); i-- > 0;) {
    const unsigned v = n[i] * factor + carry;
    // The result has one byte more than N in front, hence the shift by one.
    out[i + 1] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  out[0] = static_cast<std::uint8_t>(carry);
  // Without a final carry the spare front byte is dropped, so N itself comes out 384 bytes wide
  // and is refused for its value, not for its width.
  return carry == 0 ? Bytes(out.begin() + 1, out.end()) : out;
}

TEST(SrpGroup, IsTheRfc5054PrimeWithGeneratorFive) {
  EXPECT_EQ(srp_group().n_bytes(), hex(peer_vectors()["n"]));
  EXPECT_EQ(srp_group().n_bytes().size(), 384u);
  EXPECT_EQ(srp_group().g_bytes(), Bytes{5});
  // Compares addresses: each call has to hand out the same group object.
  EXPECT_EQ(&srp_group(), &srp_group());
}

TEST(Srp, AgreesWithPythonSrp) {
  for (const auto& c : peer_vectors()["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The private values come from the vectors instead of a random source, which makes every
    // public value, key and proof below reproducible.
    const Bytes a = hex(c["a"]), b = hex(c["b"]), salt = hex(c["salt"]), password = hex(c["password"]);
    const Bytes v = hex(c["v"]), a_pub = hex(c["a_pub"]), b_pub = hex(c["b_pub"]);
    const SrpClient client(srp_group());
    const SrpServer server(srp_group());

    EXPECT_EQ(client.compute_verifier(kUser, password, salt), v);
    EXPECT_EQ(client.compute_a_pub(a), a_pub);

    // The client derives its own public value from the private a, so only B and the salt come from
    // the other side.
    auto client_outcome = client.process_reply(a, kUser, password, salt, b_pub);
    ASSERT_TRUE(client_outcome.has_value());
    EXPECT_EQ(bytes_of(client_outcome->key()), hex(c["key"]));
    EXPECT_EQ(bytes_of(client_outcome->proof()), hex(c["m1"]));
    EXPECT_TRUE(client_outcome->check_server_proof(hex(c["m2"])).has_value());

    // The client accepts this B although it is larger than N: it leaves 1 modulo N, and only
    // multiples of N are refused.
    if (c["name"] == "B is N + 1") continue;  // no b gives that B: the client side alone
    EXPECT_EQ(server.compute_b_pub(b, v), b_pub);
    auto server_outcome = server.process_reply(b, v, a_pub, kUser, salt);
    ASSERT_TRUE(server_outcome.has_value());
    EXPECT_EQ(bytes_of(server_outcome->key()), hex(c["key"]));
    EXPECT_EQ(bytes_of(server_outcome->proof()), hex(c["m2"]));
    EXPECT_TRUE(server_outcome->check_client_proof(hex(c["m1"])).has_value());
  }
}

TEST(Srp, LeadingZeroBytesOfAPeerValueAreDroppedForUButNotForM1) {
  for (const auto& c : peer_vectors()["cases"]) {
    const Bytes b_pub = hex(c["b_pub"]), a_pub = hex(c["a_pub"]);
    if (c["name"] == "short B") {
      // A B of full width would gain no zeros from the padding, and the check would compare a
      // value with itself.
      ASSERT_LT(b_pub.size(), 384u);
      // The device sends B widened to 384 bytes; the outcome is that of its minimal form.
      const Bytes widened = quorlet_srp::srp_pad(b_pub, 384);
      auto outcome =
          SrpClient(srp_group()).process_reply(hex(c["a"]), kUser, hex(c["password"]), hex(c["salt"]), widened);
      ASSERT_TRUE(outcome.has_value());
      // Key and M1 must both equal those of the short form, so the added zeros may change neither.
      EXPECT_EQ(bytes_of(outcome->key()), hex(c["key"]));
      EXPECT_EQ(bytes_of(outcome->proof()), hex(c["m1"]));
    }
    if (c["name"] == "short A") {
      ASSERT_LT(a_pub.size(), 384u);
      auto outcome =
          SrpServer(srp_group())
              .process_reply(hex(c["b"]), hex(c["v"]), quorlet_srp::srp_pad(a_pub, 384), kUser, hex(c["salt"]));
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(bytes_of(outcome->key()), hex(c["key"]));
      // Looks at the proof the server expects from the client, since that is where a widened A
      // could make a difference.
      EXPECT_EQ(bytes_of(outcome->expected_client_proof()), hex(c["m1"]));
    }
  }
}

TEST(Srp, RefusesPeerValuesThatAreMultiplesOfNOrWiderThanN) {
  const Bytes a(32, 7);
  // The number 1 would be acceptable in fewer bytes, so this case is refused for its width alone.
  Bytes wide_one(385, 0);
  wide_one.back() = 1;
  // Empty and all-zero values count as zero, which is a multiple of N like N and 2N. Such a value
  // would make the shared secret predictable without the password.
  const struct {
    const char* name;
    Bytes value;
  } cases[] = {{"empty", {}},
               {"all zero", Bytes(384, 0)},
               {"N", times_n(1)},
               {"2N", times_n(2)},
               {"385 bytes holding 1", wide_one}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = SrpClient(srp_group()).process_reply(a, kUser, Bytes{'1'}, Bytes{1}, c.value);
    ASSERT_FALSE(client.has_value());
    // The error names the value that was refused: B on the client's side, A on the server's.
    EXPECT_EQ(client.error(), SrpAuthError::illegal_parameter("b_pub"));
    auto server = SrpServer(srp_group()).process_reply(a, Bytes{2}, c.value, kUser, Bytes{1});
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error(), SrpAuthError::illegal_parameter("a_pub"));
  }
}

TEST(Srp, ClientAndServerAgreeAndAWrongPasswordFailsTheClientProof) {
  const Bytes a(32, 0x11), b(32, 0x22), salt(16, 0x33);
  const Bytes pin = {'0', '0', '0', '0', '4', '2'};
  const SrpClient client(srp_group());
  const SrpServer server(srp_group());
  const Bytes v = client.compute_verifier(kUser, pin, salt);
  // The same user name, PIN and salt must give the same verifier again, as the server keeps only
  // that and not the PIN.
  EXPECT_EQ(client.compute_verifier(kUser, pin, salt), v);
  const Bytes a_pub = client.compute_a_pub(a);
  const Bytes b_pub = server.compute_b_pub(b, v);

  auto c = client.process_reply(a, kUser, pin, salt, b_pub);
  auto s = server.process_reply(b, v, a_pub, kUser, salt);
  ASSERT_TRUE(c.has_value() && s.has_value());
  // Each side reaches the key by its own route, the client from the PIN and the server from the
  // verifier.
  EXPECT_EQ(c->key(), s->key());
  EXPECT_TRUE(s->check_client_proof(c->proof()).has_value());
  EXPECT_TRUE(c->check_server_proof(s->proof()).has_value());

  auto wrong = client.process_reply(a, kUser, Bytes{'0', '0', '0', '0', '4', '3'}, salt, b_pub);
  // A wrong PIN is no error at this point: the client cannot notice it and ends up with a
  // different key. Only the server's check of the client proof brings it to light.
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(s->check_client_proof(wrong->proof()).error(), SrpAuthError::bad_record_mac("client"));
}

TEST(Srp, ProofsMustMatchInLengthAndEveryByte) {
  // All-zero digests make the expected proof 64 zero bytes, so the inputs below can be written out
  // by hand.
  const quorlet_srp::Digest m1{}, m2{};
  const quorlet_srp::SrpClientOutcome outcome({}, m1, m2);
  Bytes last_differs(64, 0);
  last_differs.back() = 1;
  // The first two proofs hold only zeros and differ in length alone, so comparing just the common
  // bytes would accept them. The third has the right length and differs in its last byte, which
  // catches a comparison that stops early.
  for (const Bytes& proof : {Bytes(63, 0), Bytes(65, 0), last_differs}) {
    EXPECT_EQ(outcome.check_server_proof(proof).error(), SrpAuthError::bad_record_mac("server"));
  }
  EXPECT_TRUE(outcome.check_server_proof(Bytes(64, 0)).has_value());
}

TEST(Srp, ErrorDebugFormNamesTheVariantAndQuotesTheText) {
  EXPECT_EQ(SrpAuthError::bad_record_mac("server").debug(), "BadRecordMac(\"server\")");
  EXPECT_EQ(SrpAuthError::illegal_parameter("b_pub").debug(), "IllegalParameter(\"b_pub\")");
}

TEST(SrpUtils, PadWidensWithLeadingZeros) {
  const Bytes padded = quorlet_srp::srp_pad(srp_group().g_bytes(), 384);
  ASSERT_EQ(padded.size(), 384u);
  // The generator is the single byte 5, so 383 zeros have to come before it.
  EXPECT_TRUE(std::all_of(padded.begin(), padded.end() - 1, [](auto x) { return x == 0; }));
  EXPECT_EQ(padded.back(), 5);
  // A value wider than the target throws and is not cut, because losing leading bytes would change
  // the number.
  EXPECT_THROW(quorlet_srp::srp_pad(Bytes(385, 1), 384), std::invalid_argument);
}

}  // namespace
