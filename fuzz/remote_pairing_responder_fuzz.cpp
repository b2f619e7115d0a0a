// Pair-setup as responder (this computer offering itself, the device as controller) against a device that this
// target plays honestly, typing the code shown, but for one request the input replaces: the handshake request
// (the raw JSON of a frame), M1, M3 or M5's outer record (raw TLV8), or M5's sealed identity record (a template,
// see identity_record); or, for any of them, the whole frame's JSON, envelope and all. The honest conversation
// pairs, and this computer's M6 carries an identity signed with its key; whatever the replacement, a pairing that
// succeeds has taken the identity the device signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "pairing_peer.h"
#include "quorlet/remote_pairing/responder.h"
#include "quorlet_srp/srp.h"
#include "support/scripted_socket.h"

using namespace fuzzing::pairing;
namespace crypto = quorlet::crypto;

namespace {

enum class Step : std::uint8_t { None, Handshake, M1, M3, M5Outer, M5Identity, Count };

const std::string kDeviceIdentifier = "fuzz-controller";

Value handshake_request() {
  Dictionary options = one("hostOptions", one("attemptPairVerify", false));
  options.insert("wireProtocolVersion", 19);
  return one("request", one("_0", one("handshake", one("_0", std::move(options)))));
}

class Device {
 public:
  Device(Step step, bool whole_frame, std::span<const std::uint8_t> replacement)
      : step_(step), whole_frame_(whole_frame), replacement_(replacement) {}

  // The device speaks first.
  void start(testsupport::ScriptedSocketState& peer) {
    if (step_ == Step::Handshake) return peer.queue(raw_frame(replacement_));
    send(peer, handshake_request());
  }

  void on_write(testsupport::ScriptedSocketState& peer) {
    for (const auto& body : take_frames(peer.written, taken_)) answer(peer, body);
  }

  void show(std::string code) { code_ = std::move(code); }
  const crypto::Key32& identity_seed() const { return identity_seed_; }
  // The identity this computer sent in M6, opened and checked.
  const std::optional<PairedDevice>& host_identity() const { return host_identity_; }

 private:
  void send(testsupport::ScriptedSocketState& peer, Value body) {
    peer.queue(plain_frame(std::move(body), sequence_++));
  }
  void send_record(testsupport::ScriptedSocketState& peer, Step step, const TLV8Entries& honest) {
    if (step_ == step && whole_frame_) return peer.queue(raw_frame(replacement_));
    const Bytes bytes = step_ == step ? Bytes(replacement_.begin(), replacement_.end()) : serialize_tlv8(honest);
    send(peer, pairing_data_event(setup_data(bytes)));
  }
  crypto::Key32 encryption_key() const {
    return crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Setup-Encrypt-Salt"), session_key_,
                            ascii("Pair-Setup-Encrypt-Info"));
  }

  void answer(testsupport::ScriptedSocketState& peer, const Value& body) {
    const quorlet_srp::SrpClient client(quorlet_srp::srp_group());
    switch (frames_++) {
      case 0:  // the handshake answer
        return send_record(peer, Step::M1, record_of({{TLV8Type::Method, {0}}, {TLV8Type::State, {1}}}));
      case 1: {  // M2
        const auto m2 = received_record(body);
        if (!m2) std::abort();
        salt_ = collect_tlv8_values(*m2, TLV8Type::Salt);
        auto outcome = client.process_reply(a_, kPairSetupUser, ascii(code_), salt_,
                                            collect_tlv8_values(*m2, TLV8Type::PublicKey));
        if (!outcome) std::abort();
        session_key_.assign(outcome->key().begin(), outcome->key().end());
        expected_server_proof_.assign(outcome->expected_server_proof().begin(), outcome->expected_server_proof().end());
        const Bytes proof(outcome->proof().begin(), outcome->proof().end());
        return send_record(
            peer, Step::M3,
            record_of(
                {{TLV8Type::State, {3}}, {TLV8Type::PublicKey, client.compute_a_pub(a_)}, {TLV8Type::Proof, proof}}));
      }
      case 2: {  // M4
        const auto m4 = received_record(body);
        if (!m4) std::abort();
        // Only a replaced M3 can make this computer refuse the proof or answer with another.
        if (collect_tlv8_values(*m4, TLV8Type::Proof) != expected_server_proof_) {
          if (step_ == Step::M3) return;
          std::abort();
        }
        if (step_ == Step::M5Identity && whole_frame_) return peer.queue(raw_frame(replacement_));
        const Bytes identity =
            identity_record(step_ == Step::M5Identity ? Bytes(replacement_.begin(), replacement_.end())
                                                      : identity_template(kDeviceIdentifier),
                            identity_seed_, session_key_, kControllerSign);
        const Bytes sealed = *crypto::chacha20_poly1305_seal(encryption_key(), nonce_of("PS-Msg05"), identity);
        return send_record(peer, Step::M5Outer, record_of({{TLV8Type::EncryptedData, sealed}, {TLV8Type::State, {5}}}));
      }
      case 3: {  // M6
        const auto m6 = received_record(body);
        if (!m6) std::abort();
        const auto opened = crypto::chacha20_poly1305_open(encryption_key(), nonce_of("PS-Msg06"),
                                                           collect_tlv8_values(*m6, TLV8Type::EncryptedData));
        if (!opened) std::abort();
        const auto record = deserialize_tlv8(*opened);
        if (!record) std::abort();
        if (auto host = signed_peer_identity(*record, session_key_, kAccessorySign)) host_identity_ = host->device;
        return;
      }
      default: return;
    }
  }

  Step step_;
  bool whole_frame_;
  std::span<const std::uint8_t> replacement_;
  std::size_t taken_ = 0;
  std::size_t frames_ = 0;
  std::uint64_t sequence_ = 0;
  std::string code_;
  crypto::Key32 a_ = fixed_key(0x55);
  crypto::Key32 identity_seed_ = fixed_key(0x66);
  Bytes salt_;
  Bytes session_key_;
  Bytes expected_server_proof_;
  std::optional<PairedDevice> host_identity_;
};

struct Outcome {
  bool done = false;
  bool paired = false;
  std::optional<PairedDevice> device;
};

asio::awaitable<void> offer(std::shared_ptr<testsupport::ScriptedSocketState> peer, Device& device, RpPairingFile& file,
                            Outcome& outcome) {
  RemotePairingResponder responder(
      RpPairingSocket(std::make_unique<testsupport::ScriptedSocket>(co_await asio::this_coro::executor, peer),
                      "device"),
      HostInfo::make("fuzz-host", "Mac17,7"));
  const ShowPairingCode show = [&device](std::string code) -> asio::awaitable<void> {
    device.show(std::move(code));
    co_return;
  };
  if (auto handshake = co_await responder.handshake(); handshake) {
    auto paired = co_await responder.pair_setup(file, show);
    outcome.paired = paired.has_value();
    outcome.device = file.paired_device();
  }
  outcome.done = true;
}

}  // namespace

// Input: the step whose request is replaced (its low 7 bits modulo the steps; 0 replaces none) and, in bit 7,
// whether the step's whole frame is, then the replacement.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto step = static_cast<Step>((data[0] & 0x7F) % static_cast<std::uint8_t>(Step::Count));
  Device device(step, data[0] & 0x80, {data + 1, size - 1});
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  peer->piece = 16384;  // a long frame arrives in several reads
  device.start(*peer);
  peer->on_write = [&device](testsupport::ScriptedSocketState& p) { device.on_write(p); };
  static const RpPairingFile kFile = RpPairingFile::generate("fuzz-host");
  RpPairingFile file = kFile;
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(io, offer(peer, device, file, outcome), asio::detached);
  io.run();
  if (!outcome.done) std::abort();
  const auto device_key = crypto::ed25519_public_key(device.identity_seed());
  if (outcome.paired && (!outcome.device || outcome.device->public_key != device_key)) std::abort();
  if (step == Step::None && (!outcome.paired || outcome.device->identifier != kDeviceIdentifier ||
                             !device.host_identity() || device.host_identity()->public_key != file.public_key()))
    std::abort();
  return 0;
}
