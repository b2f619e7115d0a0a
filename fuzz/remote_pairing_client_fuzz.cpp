// The control channel's client on the host's roads against a device that this target plays honestly, but for one
// answer the input replaces. The roads: pair-setup as controller then the createListener request (Wi-Fi pairing
// with a code); or the handshake and pair-verify, with pair-setup when pair-verify fails (a device met before, or
// one whose identity the file does not hold). The transports: RPPairing frames over TCP, or XPC messages over
// RemoteXPC's HTTP/2 (the USB road, which sends no encrypted request). Replaced answers: the handshake's (whole),
// the first pair-setup answer (consent, rejection or M2, whole), pair-setup's M2, M4 or M6's outer record (raw
// TLV8), M6's sealed identity record (a template, see identity_record), pair-verify's M2 or M4 (raw TLV8), M2's
// sealed proof (a template, see proof_record), or createListener's sealed answer (raw JSON); or, for any of them,
// the whole frame, envelope and all (over RemoteXPC: the whole XPC message, header and all).
//
// The honest conversation pairs or verifies and, over frames, gives the device's port. Whatever the replacement:
// a pairing that succeeds has taken the identity the device signed; pair-verify succeeds only for a file that holds
// the device's identity, only on the device's own proof (its identifier signed with its key), and only once the
// device has checked this side's proof in M3; and the createListener request opens under the key the device holds
// and carries that session key. A device's reason for a rejection, and the name it gives, come back bounded and fit
// to show.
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

#include "backend/wireless/result.h"
#include "device_text.h"
#include "fit_to_show.h"
#include "pairing_peer.h"
#include "quorlet/remote_pairing/remote_pairing.h"
#include "quorlet/xpc/http2/frame.h"
#include "quorlet/xpc/xpc.h"
#include "quorlet_srp/srp.h"
#include "support/scripted_socket.h"

using namespace fuzzing::pairing;
namespace crypto = quorlet::crypto;
namespace xpc = quorlet::xpc;

namespace {

enum class Step : std::uint8_t {
  None,
  FirstAnswer,
  M2,
  M4,
  M6Outer,
  M6Identity,
  ListenerAnswer,
  HandshakeAnswer,
  VerifyM2,
  VerifyProof,
  VerifyM4,
  Count
};

constexpr std::string_view kTypedCode = "271828";
constexpr std::uint16_t kListenerPort = 49152;
const std::string kDeviceIdentifier = "fuzz-device";

// How the device's bodies travel and how it reads the client's.
class Link {
 public:
  virtual ~Link() = default;
  // The bodies the client has written since the last call.
  virtual std::vector<Value> take(const Bytes& written) = 0;
  virtual Bytes frame(Value body, std::uint64_t sequence) = 0;
  // Raw bytes as the whole frame (or message).
  virtual Bytes raw(std::span<const std::uint8_t> bytes) = 0;
  // A record's bytes as the body carries them, and back.
  virtual Value bytes_value(std::span<const std::uint8_t> bytes) const = 0;
  virtual std::optional<Bytes> bytes_of(const Value& value) const = 0;
};

class FrameLink final : public Link {
 public:
  std::vector<Value> take(const Bytes& written) override { return take_frames(written, taken_); }
  Bytes frame(Value body, std::uint64_t sequence) override { return plain_frame(std::move(body), sequence); }
  Bytes raw(std::span<const std::uint8_t> bytes) override { return raw_frame(bytes); }
  Value bytes_value(std::span<const std::uint8_t> bytes) const override {
    return platform::plist::base64_encode(bytes);
  }
  std::optional<Bytes> bytes_of(const Value& value) const override {
    const auto* text = value.as_string();
    return text ? platform::plist::base64_decode(*text) : std::nullopt;
  }

 private:
  std::size_t taken_ = 0;
};

// The device's end of a RemoteXPC connection: its messages on the root stream, as DATA frames.
class XpcLink final : public Link {
 public:
  std::vector<Value> take(const Bytes& written) override {
    std::vector<Value> bodies;
    if (taken_ == 0) {
      if (written.size() < xpc::http2::kConnectionPreface.size()) return bodies;
      taken_ = xpc::http2::kConnectionPreface.size();
    }
    for (;;) {
      auto read = xpc::http2::Frame::deserialize(std::span(written).subspan(taken_));
      if (!read || !*read) return bodies;
      taken_ += (*read)->size;
      const auto* data = std::get_if<xpc::http2::DataFrame>(&(*read)->frame.value);
      if (!data || data->stream_id != xpc::kRootStream) continue;
      root_.insert(root_.end(), data->payload.begin(), data->payload.end());
      // The client's own set-up messages carry no body or an empty dictionary.
      for (auto message = xpc::take_message(root_); message && *message; message = xpc::take_message(root_)) {
        if (!(*message)->message) continue;
        Value value = std::move(*(*message)->message).to_plist();
        if (const auto* dictionary = value.as_dict(); dictionary && dictionary->empty()) continue;
        auto body = xpc_envelope_body(std::move(value));
        bodies.push_back(body ? std::move(*body) : Value(std::string()));
      }
    }
  }
  Bytes frame(Value body, std::uint64_t sequence) override {
    Dictionary value = one("message", one("plain", one("_0", std::move(body))));
    value.insert("originatedBy", "device");
    value.insert("sequenceNumber", sequence);
    Dictionary envelope = one("mangledTypeName", std::string(kEnvelopeTypeName));
    envelope.insert("value", std::move(value));
    auto object = xpc::XPCObject::from_plist(std::move(envelope));
    if (!object) return {};
    return raw(xpc::XPCMessage::encode({0x101, std::nullopt, std::move(*object)}, ++message_id_));
  }
  Bytes raw(std::span<const std::uint8_t> bytes) override {
    Bytes out;
    std::size_t at = 0;
    do {
      const auto piece = bytes.subspan(at, std::min(xpc::http2::kMaxFrameSize, bytes.size() - at));
      const auto frame = xpc::http2::DataFrame{Bytes(piece.begin(), piece.end()), xpc::kRootStream}.serialize();
      out.insert(out.end(), frame.begin(), frame.end());
      at += piece.size();
    } while (at < bytes.size());
    return out;
  }
  Value bytes_value(std::span<const std::uint8_t> bytes) const override {
    return platform::plist::Data(bytes.begin(), bytes.end());
  }
  std::optional<Bytes> bytes_of(const Value& value) const override {
    const auto* bytes = value.as_data();
    return bytes ? std::optional<Bytes>(*bytes) : std::nullopt;
  }

 private:
  std::size_t taken_ = 0;
  Bytes root_;
  std::uint64_t message_id_ = 0;
};

// The sealed proof of pair-verify's M2 from a template: its items as they are, except that an empty Signature
// item becomes the signature of `seed` over the device's ephemeral key, the template's identifier and the host's
// ephemeral key. A template that is no TLV8 record is sealed as it is.
Bytes proof_record(std::span<const std::uint8_t> template_bytes, const crypto::Key32& seed,
                   const crypto::PublicKey& device_public, std::span<const std::uint8_t> host_public) {
  const auto entries = deserialize_tlv8(Bytes(template_bytes.begin(), template_bytes.end()));
  if (!entries) return Bytes(template_bytes.begin(), template_bytes.end());
  const Bytes identifier = collect_tlv8_values(*entries, TLV8Type::Identifier);
  return serialize_tlv8(filled(*entries, TLV8Type::Signature,
                               crypto::ed25519_sign(seed, concat(device_public, identifier, host_public))));
}

Bytes honest_proof_template() {
  return serialize_tlv8(TLV8Entries{{TLV8Type::Identifier, ascii(kDeviceIdentifier)}, {TLV8Type::Signature, {}}});
}

// Who the client is: the file's identity, which its pair-verify M3 must prove.
struct Host {
  std::string identifier;
  RpPairingFile::Key public_key;
};

class Device {
 public:
  Device(Step step, bool consent, bool whole_frame, std::span<const std::uint8_t> replacement, Link& link, Host host)
      : step_(step),
        consent_(consent),
        whole_frame_(whole_frame),
        replacement_(replacement),
        link_(link),
        host_(std::move(host)) {}

  void on_write(testsupport::ScriptedSocketState& peer) {
    for (const auto& body : link_.take(peer.written)) answer(peer, body);
  }

  std::string password() const { return std::string(consent_ ? kConsentPin : kTypedCode); }
  const crypto::Key32& identity_seed() const { return identity_seed_; }
  bool setup_started() const { return setup_started_; }
  bool told_verify_failed() const { return told_verify_failed_; }
  bool checked_host_proof() const { return checked_host_proof_; }
  // Whether the M2 sent carried this device's own proof: its identifier, signed with its identity key.
  bool proof_genuine() const { return proof_genuine_; }

 private:
  void send(testsupport::ScriptedSocketState& peer, Value body) {
    peer.queue(link_.frame(std::move(body), sequence_++));
  }
  Bytes replacement() const { return Bytes(replacement_.begin(), replacement_.end()); }
  // The honest record, or the replacement when this is the step it replaces.
  void send_record(testsupport::ScriptedSocketState& peer, Step step, std::string_view kind,
                   const TLV8Entries& honest) {
    if (step_ == step && whole_frame_) return peer.queue(link_.raw(replacement_));
    const Bytes bytes = step_ == step ? replacement() : serialize_tlv8(honest);
    send(peer, pairing_data_event(pairing_data(link_.bytes_value(bytes), kind)));
  }
  void send_setup_record(testsupport::ScriptedSocketState& peer, Step step, const TLV8Entries& honest) {
    send_record(peer, step, "setupManualPairing", honest);
  }

  void answer(testsupport::ScriptedSocketState& peer, const Value& body) {
    if (find_path(body, {"request", "_0", "handshake"})) {
      if (step_ == Step::HandshakeAnswer) return peer.queue(link_.raw(replacement_));
      Dictionary response = one("forRequestIdentifier", 0);
      response.insert("_1", one("handshake", one("_0", one("wireProtocolVersion", 19))));
      return send(peer, one("response", std::move(response)));
    }
    if (find_path(body, {"event", "_0", "pairVerifyFailed"})) {
      told_verify_failed_ = true;
      return;
    }
    if (find_path(body, {"message", "streamEncrypted"})) return answer_listener(peer, body);
    const auto* kind = find_path(body, {"event", "_0", "pairingData", "_0", "kind"});
    const auto* data = find_path(body, {"event", "_0", "pairingData", "_0", "data"});
    const auto bytes = data ? link_.bytes_of(*data) : std::nullopt;
    if (!kind || !kind->as_string() || !bytes) std::abort();  // the client is honest
    const auto record = deserialize_tlv8(*bytes);
    if (!record) std::abort();
    const Bytes state = collect_tlv8_values(*record, TLV8Type::State);
    if (*kind->as_string() == "verifyManualPairing") return answer_verify(peer, state, *record);
    return answer_setup(peer, state, *record);
  }

  void answer_verify(testsupport::ScriptedSocketState& peer, const Bytes& state, const TLV8Entries& record) {
    if (state == Bytes{1}) {
      host_ephemeral_ = collect_tlv8_values(record, TLV8Type::PublicKey);
      const auto shared = crypto::x25519(ephemeral_, host_ephemeral_);
      if (!shared) std::abort();
      verify_shared_.assign(shared->array().begin(), shared->array().end());
      verify_key_ = crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Verify-Encrypt-Salt"), *shared,
                                     ascii("Pair-Verify-Encrypt-Info"));
      if (step_ == Step::VerifyProof && whole_frame_) return peer.queue(link_.raw(replacement_));
      const crypto::PublicKey ephemeral_public = crypto::x25519_public_key(ephemeral_);
      const Bytes proof = proof_record(step_ == Step::VerifyProof ? replacement() : honest_proof_template(),
                                       identity_seed_, ephemeral_public, host_ephemeral_);
      const auto items = deserialize_tlv8(proof);
      proof_genuine_ = step_ != Step::VerifyM2 && items &&
                       collect_tlv8_values(*items, TLV8Type::Identifier) == ascii(kDeviceIdentifier) &&
                       crypto::ed25519_verify(crypto::ed25519_public_key(identity_seed_),
                                              concat(ephemeral_public, ascii(kDeviceIdentifier), host_ephemeral_),
                                              collect_tlv8_values(*items, TLV8Type::Signature));
      const Bytes sealed = *crypto::chacha20_poly1305_seal(verify_key_, nonce_of("PV-Msg02"), proof);
      const Bytes device_key(ephemeral_public.begin(), ephemeral_public.end());
      return send_record(
          peer, Step::VerifyM2, "verifyManualPairing",
          record_of({{TLV8Type::State, {2}}, {TLV8Type::PublicKey, device_key}, {TLV8Type::EncryptedData, sealed}}));
    }
    if (state != Bytes{3}) std::abort();
    // The client goes on to M3 only past a proof of this device's: its own proof must hold.
    const auto opened = crypto::chacha20_poly1305_open(verify_key_, nonce_of("PV-Msg03"),
                                                       collect_tlv8_values(record, TLV8Type::EncryptedData));
    if (!opened) std::abort();
    const auto inner = deserialize_tlv8(*opened);
    if (!inner || collect_tlv8_values(*inner, TLV8Type::Identifier) != ascii(host_.identifier)) std::abort();
    const crypto::PublicKey ephemeral_public = crypto::x25519_public_key(ephemeral_);
    if (!crypto::ed25519_verify(host_.public_key, concat(host_ephemeral_, ascii(host_.identifier), ephemeral_public),
                                collect_tlv8_values(*inner, TLV8Type::Signature)))
      std::abort();
    checked_host_proof_ = true;
    session_key_ = verify_shared_;
    send_record(peer, Step::VerifyM4, "verifyManualPairing", record_of({{TLV8Type::State, {4}}}));
  }

  void answer_setup(testsupport::ScriptedSocketState& peer, const Bytes& state, const TLV8Entries& record) {
    const quorlet_srp::SrpServer server(quorlet_srp::srp_group());
    if (state == Bytes{1}) {
      setup_started_ = true;
      if (step_ == Step::FirstAnswer) return peer.queue(link_.raw(replacement_));
      if (consent_) send(peer, one("event", one("_0", one("awaitingUserConsent", Dictionary{}))));
      verifier_ =
          quorlet_srp::SrpClient(quorlet_srp::srp_group()).compute_verifier(kPairSetupUser, ascii(password()), salt_);
      const Bytes b_pub = server.compute_b_pub(b_, verifier_);
      return send_setup_record(
          peer, Step::M2, record_of({{TLV8Type::State, {2}}, {TLV8Type::Salt, salt_}, {TLV8Type::PublicKey, b_pub}}));
    }
    if (state == Bytes{3}) {
      auto outcome =
          server.process_reply(b_, verifier_, collect_tlv8_values(record, TLV8Type::PublicKey), kPairSetupUser, salt_);
      if (!outcome || !outcome->check_client_proof(collect_tlv8_values(record, TLV8Type::Proof))) {
        // Only a replaced M2 can have given the client other SRP values than this device's.
        if (step_ == Step::FirstAnswer || step_ == Step::M2) return;
        std::abort();
      }
      session_key_.assign(outcome->key().begin(), outcome->key().end());
      const Bytes proof(outcome->proof().begin(), outcome->proof().end());
      return send_setup_record(peer, Step::M4, record_of({{TLV8Type::State, {4}}, {TLV8Type::Proof, proof}}));
    }
    if (state != Bytes{5}) std::abort();
    // M5's contents are the client's own and not checked here.
    if (step_ == Step::M6Identity && whole_frame_) return peer.queue(link_.raw(replacement_));
    const Bytes identity =
        identity_record(step_ == Step::M6Identity ? replacement() : identity_template(kDeviceIdentifier),
                        identity_seed_, session_key_, kAccessorySign);
    const crypto::Key32 key = crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Setup-Encrypt-Salt"), session_key_,
                                               ascii("Pair-Setup-Encrypt-Info"));
    const Bytes sealed = *crypto::chacha20_poly1305_seal(key, nonce_of("PS-Msg06"), identity);
    send_setup_record(peer, Step::M6Outer, record_of({{TLV8Type::EncryptedData, sealed}, {TLV8Type::State, {6}}}));
  }

  // The encrypted createListener request, the first under the channel keys.
  void answer_listener(testsupport::ScriptedSocketState& peer, const Value& body) {
    const auto [client_key, server_key] = derive_channel_keys(session_key_);
    const auto* sealed_text = find_path(body, {"message", "streamEncrypted", "_0"});
    const auto sealed = sealed_text ? link_.bytes_of(*sealed_text) : std::nullopt;
    const auto request = sealed ? crypto::chacha20_poly1305_open(client_key, {}, *sealed) : std::nullopt;
    const std::string key_text = platform::plist::base64_encode(session_key_);
    if (!request || std::string(request->begin(), request->end()).find('"' + key_text + '"') == std::string::npos)
      std::abort();
    if (step_ == Step::ListenerAnswer && whole_frame_) return peer.queue(link_.raw(replacement_));
    const std::string honest = R"({"response":{"_1":{"createListener":{"port":49152}}}})";
    const Bytes plaintext = step_ == Step::ListenerAnswer ? replacement() : ascii(honest);
    const auto answer = crypto::chacha20_poly1305_seal(server_key, {}, plaintext);
    if (auto frame = encode_frame(encrypted_envelope(*answer, "device", sequence_++))) peer.queue(*frame);
  }

  Step step_;
  bool consent_;
  bool whole_frame_;
  std::span<const std::uint8_t> replacement_;
  Link& link_;
  Host host_;
  std::uint64_t sequence_ = 0;
  Bytes salt_ = Bytes(16, 0x5a);
  crypto::Key32 b_ = fixed_key(0x33);
  crypto::Key32 identity_seed_ = fixed_key(0x44);
  crypto::Key32 ephemeral_ = fixed_key(0x55);
  Bytes verifier_;
  Bytes session_key_;
  Bytes host_ephemeral_;
  Bytes verify_shared_;
  crypto::Key32 verify_key_;
  bool setup_started_ = false;
  bool told_verify_failed_ = false;
  bool checked_host_proof_ = false;
  bool proof_genuine_ = false;
};

struct Road {
  bool verify_first = false;  // the handshake and pair-verify, then pair-setup if it fails
  bool over_xpc = false;
};

struct Outcome {
  bool done = false;
  bool paired = false;
  std::optional<PairedDevice> device;
  std::optional<std::uint16_t> port;
};

template <class Client>
asio::awaitable<void> pair_with(Client& client, Road road, RpPairingFile& file, Outcome& outcome) {
  const CodePrompt prompt = []() -> asio::awaitable<std::string> { co_return std::string(kTypedCode); };
  quorlet::Result<void> paired;
  if (road.verify_first) {
    paired = co_await client.verify_or_pair(file, prompt);
  } else {
    paired = co_await client.pair(file, prompt);
  }
  outcome.done = true;
  if (!paired) {
    // A rejection keeps the device's reason bounded and fit to show.
    const auto* rejected = paired.error().remote_pairing_error();
    if (rejected && rejected->kind() == quorlet::remote_pairing::RemotePairingErrorKind::PairingRejected &&
        (rejected->text().size() > quorlet::kMaxDeviceErrorText + 3 || !fit_to_show(rejected->text())))
      std::abort();
    co_return;
  }
  outcome.paired = true;
  outcome.device = file.paired_device();
  // The name the device gave in pair-setup becomes the window's, bounded and fit to show.
  const auto info = client.peer_device_info();
  if (!info) co_return;  // verified, without pair-setup
  const auto result = tallowick::backend::wireless::from_peer(info->get(), file);
  constexpr std::size_t kShown = tallowick::backend::device_map::kMaxShownText + 3;
  if (result && (result->name.size() > kShown || !fit_to_show(result->name))) std::abort();
}

asio::awaitable<void> converse(std::shared_ptr<testsupport::ScriptedSocketState> peer, Road road, RpPairingFile& file,
                               Outcome& outcome) {
  auto socket = std::make_unique<testsupport::ScriptedSocket>(co_await asio::this_coro::executor, peer);
  if (!road.over_xpc) {
    RemotePairingClient<RpPairingSocket> client(RpPairingSocket(std::move(socket), "host"), "fuzz-host");
    co_await pair_with(client, road, file, outcome);
    if (!outcome.paired) co_return;
    if (auto port = co_await client.create_listener()) outcome.port = *port;
    co_return;
  }
  auto connection = co_await xpc::RemoteXpcClient::create(std::move(socket));
  if (!connection) std::abort();
  if (auto opened = co_await connection->open_channels(); !opened) std::abort();
  RemotePairingClient<RemoteXpcPairingSocket> client(RemoteXpcPairingSocket(std::move(*connection)), "fuzz-host");
  co_await pair_with(client, road, file, outcome);
}

}  // namespace

// Input: the step whose answer is replaced (modulo the steps; 0 replaces none); a byte whose bit 0 takes the
// consent road, bit 1 replaces the step's whole frame, bit 2 starts with the handshake and pair-verify, bit 3 has
// the file hold the device's identity from an earlier pairing, and bit 4 goes over RemoteXPC; then the replacement.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto step = static_cast<Step>(data[0] % static_cast<std::uint8_t>(Step::Count));
  const Road road{(data[1] & 4) != 0, (data[1] & 16) != 0};
  const bool knows_device = (data[1] & 8) != 0;

  static const RpPairingFile kFile = RpPairingFile::generate("fuzz-host");
  RpPairingFile file = kFile;
  if (knows_device) {
    const auto key = crypto::ed25519_public_key(fixed_key(0x44));
    file.set_paired_device(Bytes(16, 0x42), PairedDevice{kDeviceIdentifier, key});
  }
  FrameLink frames;
  XpcLink messages;
  Link& link = road.over_xpc ? static_cast<Link&>(messages) : frames;
  Device device(step, data[1] & 1, data[1] & 2, {data + 2, size - 2}, link, {file.identifier(), file.public_key()});
  auto peer = std::make_shared<testsupport::ScriptedSocketState>();
  peer->piece = 16384;  // a long frame arrives in several reads
  peer->on_write = [&device](testsupport::ScriptedSocketState& p) { device.on_write(p); };
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(io, converse(peer, road, file, outcome), asio::detached);
  io.run();
  if (!outcome.done) std::abort();
  const auto device_key = crypto::ed25519_public_key(device.identity_seed());
  if (outcome.paired && (!outcome.device || outcome.device->public_key != device_key)) std::abort();
  // Pair-verify succeeds only for a device the file knows, on that device's own proof, and once this side has
  // proved itself in M3.
  const bool verified = outcome.paired && !device.setup_started();
  if (verified && (!road.verify_first || !knows_device || !device.proof_genuine() || !device.checked_host_proof()))
    std::abort();
  if (step != Step::None) return 0;
  if (!outcome.paired || outcome.device->identifier != kDeviceIdentifier) std::abort();
  if (!road.over_xpc && (!outcome.port || *outcome.port != kListenerPort)) std::abort();
  // A device met before is verified; for one not known the device is told so before pair-setup starts.
  if (road.verify_first && knows_device != verified) std::abort();
  if (road.verify_first && !knows_device && !device.told_verify_failed()) std::abort();
  return 0;
}
