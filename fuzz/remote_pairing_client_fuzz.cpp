// Pair-setup as controller (this computer pairing a device on the network) and the createListener request that
// follows, against a device that this target plays honestly, but for one answer the input replaces: the first
// answer (consent, rejection or M2, as the raw JSON of a frame), M2, M4 or M6's outer record (raw TLV8), M6's
// sealed identity record (a template, see identity_record) or createListener's sealed answer (raw JSON); or,
// for any of them, the whole frame's JSON, envelope and all. The honest conversation pairs and gives the device's
// port; whatever the replacement, a pairing that succeeds has taken the identity the device signed.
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
#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet_srp/srp.h"
#include "support/scripted_socket.h"

using namespace fuzzing::pairing;
namespace crypto = quorlet::crypto;

namespace {

enum class Step : std::uint8_t { None, FirstAnswer, M2, M4, M6Outer, M6Identity, ListenerAnswer, Count };

constexpr std::string_view kTypedCode = "271828";
constexpr std::uint16_t kListenerPort = 49152;
const std::string kDeviceIdentifier = "fuzz-device";

class Device {
 public:
  Device(Step step, bool consent, bool whole_frame, std::span<const std::uint8_t> replacement)
      : step_(step), consent_(consent), whole_frame_(whole_frame), replacement_(replacement) {}

  void on_write(testsupport::ScriptedSocketState& peer) {
    for (const auto& body : take_frames(peer.written, taken_)) answer(peer, body);
  }

  std::string password() const { return std::string(consent_ ? kConsentPin : kTypedCode); }
  const crypto::Key32& identity_seed() const { return identity_seed_; }

 private:
  void send(testsupport::ScriptedSocketState& peer, Value body) {
    peer.queue(plain_frame(std::move(body), sequence_++));
  }
  // The honest record, or the replacement when this is the step it replaces.
  void send_record(testsupport::ScriptedSocketState& peer, Step step, const TLV8Entries& honest) {
    if (step_ == step && whole_frame_) return peer.queue(raw_frame(replacement_));
    const Bytes bytes = step_ == step ? Bytes(replacement_.begin(), replacement_.end()) : serialize_tlv8(honest);
    send(peer, pairing_data_event(setup_data(bytes)));
  }

  void answer(testsupport::ScriptedSocketState& peer, const Value& body) {
    const quorlet_srp::SrpServer server(quorlet_srp::srp_group());
    switch (frames_++) {
      case 0: {  // M1
        if (step_ == Step::FirstAnswer) return peer.queue(raw_frame(replacement_));
        if (consent_) send(peer, one("event", one("_0", one("awaitingUserConsent", Dictionary{}))));
        verifier_ =
            quorlet_srp::SrpClient(quorlet_srp::srp_group()).compute_verifier(kPairSetupUser, ascii(password()), salt_);
        const Bytes b_pub = server.compute_b_pub(b_, verifier_);
        return send_record(peer, Step::M2,
                           record_of({{TLV8Type::State, {2}}, {TLV8Type::Salt, salt_}, {TLV8Type::PublicKey, b_pub}}));
      }
      case 1: {  // M3
        const auto m3 = received_record(body);
        if (!m3) return;
        auto outcome =
            server.process_reply(b_, verifier_, collect_tlv8_values(*m3, TLV8Type::PublicKey), kPairSetupUser, salt_);
        if (!outcome || !outcome->check_client_proof(collect_tlv8_values(*m3, TLV8Type::Proof))) {
          // Only a replaced M2 can have given the client other SRP values than this device's.
          if (step_ == Step::FirstAnswer || step_ == Step::M2) return;
          std::abort();
        }
        session_key_.assign(outcome->key().begin(), outcome->key().end());
        const Bytes proof(outcome->proof().begin(), outcome->proof().end());
        return send_record(peer, Step::M4, record_of({{TLV8Type::State, {4}}, {TLV8Type::Proof, proof}}));
      }
      case 2: {  // M5; its contents are the client's own and not checked here
        if (step_ == Step::M6Identity && whole_frame_) return peer.queue(raw_frame(replacement_));
        const Bytes identity =
            identity_record(step_ == Step::M6Identity ? Bytes(replacement_.begin(), replacement_.end())
                                                      : identity_template(kDeviceIdentifier),
                            identity_seed_, session_key_, kAccessorySign);
        const crypto::Key32 key = crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Setup-Encrypt-Salt"), session_key_,
                                                   ascii("Pair-Setup-Encrypt-Info"));
        const Bytes sealed = *crypto::chacha20_poly1305_seal(key, nonce_of("PS-Msg06"), identity);
        return send_record(peer, Step::M6Outer, record_of({{TLV8Type::EncryptedData, sealed}, {TLV8Type::State, {6}}}));
      }
      case 3: {  // the encrypted createListener request, the first under the channel keys
        if (step_ == Step::ListenerAnswer && whole_frame_) return peer.queue(raw_frame(replacement_));
        const std::string honest = R"({"response":{"_1":{"createListener":{"port":49152}}}})";
        const Bytes plaintext =
            step_ == Step::ListenerAnswer ? Bytes(replacement_.begin(), replacement_.end()) : ascii(honest);
        const auto sealed = crypto::chacha20_poly1305_seal(derive_channel_keys(session_key_).second, {}, plaintext);
        if (auto frame = encode_frame(encrypted_envelope(*sealed, "device", sequence_++))) peer.queue(*frame);
        return;
      }
      default: return;
    }
  }

  Step step_;
  bool consent_;
  bool whole_frame_;
  std::span<const std::uint8_t> replacement_;
  std::size_t taken_ = 0;
  std::size_t frames_ = 0;
  std::uint64_t sequence_ = 0;
  Bytes salt_ = Bytes(16, 0x5a);
  crypto::Key32 b_ = fixed_key(0x33);
  crypto::Key32 identity_seed_ = fixed_key(0x44);
  Bytes verifier_;
  Bytes session_key_;
};

struct Outcome {
  bool done = false;
  bool paired = false;
  std::optional<PairedDevice> device;
  std::optional<std::uint16_t> port;
};

asio::awaitable<void> pair_and_listen(std::shared_ptr<testsupport::ScriptedSocketState> peer, Outcome& outcome) {
  using Client = RemotePairingClient<RpPairingSocket>;
  Client client(
      RpPairingSocket(std::make_unique<testsupport::ScriptedSocket>(co_await asio::this_coro::executor, peer), "host"),
      "fuzz-host");
  static const RpPairingFile kFile = RpPairingFile::generate("fuzz-host");
  RpPairingFile file = kFile;
  const CodePrompt prompt = []() -> asio::awaitable<std::string> { co_return std::string(kTypedCode); };
  auto paired = co_await client.pair(file, prompt);
  outcome.done = true;
  if (!paired) co_return;
  outcome.paired = true;
  outcome.device = file.paired_device();
  if (auto port = co_await client.create_listener()) outcome.port = *port;
}

}  // namespace

// Input: the step whose answer is replaced (modulo the steps; 0 replaces none), a byte whose bit 0 takes the
// consent road and bit 1 replaces the step's whole frame, then the replacement.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto step = static_cast<Step>(data[0] % static_cast<std::uint8_t>(Step::Count));
  Device device(step, data[1] & 1, data[1] & 2, {data + 2, size - 2});
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  peer->piece = 16384;  // a long frame arrives in several reads
  peer->on_write = [&device](testsupport::ScriptedSocketState& p) { device.on_write(p); };
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(io, pair_and_listen(peer, outcome), asio::detached);
  io.run();
  if (!outcome.done) std::abort();
  const auto device_key = crypto::ed25519_public_key(device.identity_seed());
  if (outcome.paired && (!outcome.device || outcome.device->public_key != device_key)) std::abort();
  if (step == Step::None &&
      (!outcome.port || *outcome.port != kListenerPort || outcome.device->identifier != kDeviceIdentifier))
    std::abort();
  return 0;
}
