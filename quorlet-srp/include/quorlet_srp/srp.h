// SRP-6a client and server over the shared group, as pure operations on byte strings: nothing is sent, nothing
// is kept between calls and no random number is drawn here (the caller supplies a and b).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "quorlet_srp/group.h"
#include "quorlet_srp/utils.h"

namespace quorlet_srp {

class SrpAuthError {
 public:
  enum class Kind : std::uint8_t { IllegalParameter, BadRecordMac };

  // `value` names the refused public value ("b_pub" on the client, "a_pub" on the server).
  static SrpAuthError illegal_parameter(std::string value) { return {Kind::IllegalParameter, std::move(value)}; }
  // `side` names whose proof did not match ("server" on the client, "client" on the server).
  static SrpAuthError bad_record_mac(std::string side) { return {Kind::BadRecordMac, std::move(side)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // `BadRecordMac("server")`, `IllegalParameter("b_pub")`.
  std::string debug() const;

  friend bool operator==(const SrpAuthError&, const SrpAuthError&) = default;

 private:
  SrpAuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// What one side computed from the other's public value. The key is wiped when the outcome is dropped.
class SrpOutcome {
 public:
  SrpOutcome(Digest key, Digest client_proof, Digest server_proof)
      : key_(key), client_proof_(client_proof), server_proof_(server_proof) {}
  SrpOutcome(const SrpOutcome&) = default;
  SrpOutcome& operator=(const SrpOutcome&) = default;
  ~SrpOutcome();

  const Digest& key() const noexcept { return key_; }                    // K
  const Digest& client_proof() const noexcept { return client_proof_; }  // M1
  const Digest& server_proof() const noexcept { return server_proof_; }  // M2

 protected:
  Digest key_;
  Digest client_proof_;
  Digest server_proof_;
};

class SrpClientOutcome : public SrpOutcome {
 public:
  using SrpOutcome::SrpOutcome;
  const Digest& proof() const noexcept { return client_proof_; }
  const Digest& expected_server_proof() const noexcept { return server_proof_; }
  // Constant-time; a proof that is not 64 bytes fails at once. BadRecordMac("server").
  std::expected<void, SrpAuthError> check_server_proof(ByteView proof) const;
};

class SrpServerOutcome : public SrpOutcome {
 public:
  using SrpOutcome::SrpOutcome;
  const Digest& proof() const noexcept { return server_proof_; }
  const Digest& expected_client_proof() const noexcept { return client_proof_; }
  // Constant-time; a proof that is not 64 bytes fails at once. BadRecordMac("client").
  std::expected<void, SrpAuthError> check_client_proof(ByteView proof) const;
};

class SrpClient {
 public:
  explicit SrpClient(const SrpGroup& group) : group_(group) {}

  // bytes(g^a mod N), minimal: shorter than 384 bytes when A < 2^3064.
  Bytes compute_a_pub(ByteView a) const;
  // IllegalParameter("b_pub") when B mod N is 0, or when b_pub is longer than N (it could not be widened for M1).
  std::expected<SrpClientOutcome, SrpAuthError> process_reply(ByteView a, ByteView user, ByteView password,
                                                              ByteView salt, ByteView b_pub) const;
  // bytes(g^x mod N).
  Bytes compute_verifier(ByteView user, ByteView password, ByteView salt) const;

 private:
  const SrpGroup& group_;
};

class SrpServer {
 public:
  explicit SrpServer(const SrpGroup& group) : group_(group) {}

  // bytes((k·v + g^b) mod N), minimal.
  Bytes compute_b_pub(ByteView b, ByteView v) const;
  // IllegalParameter("a_pub") when A mod N is 0, or when a_pub is longer than N.
  std::expected<SrpServerOutcome, SrpAuthError> process_reply(ByteView b, ByteView v, ByteView a_pub, ByteView user,
                                                              ByteView salt) const;

 private:
  const SrpGroup& group_;
};

}  // namespace quorlet_srp
