#include "quorlet/remote_pairing/responder.h"

#include <fmt/format.h>

#include "messages.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "quorlet/connection.h"
#include "quorlet/crypto.h"
#include "quorlet/plist_text.h"
#include "quorlet/remote_pairing/opack.h"
#include "quorlet_srp/srp.h"

namespace quorlet::remote_pairing {

namespace {

constexpr const char* kTarget = "quorlet::remote_pairing::responder";
constexpr std::array<std::uint8_t, 10> kPairSetupUser = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};

using namespace messages;

// The responder's pairing data: "data", "startNewSession", then "kind".
platform::plist::Dictionary responder_data(platform::plist::Value data, bool start) {
  return platform::plist::Dictionary{
      {"data", std::move(data)}, {"startNewSession", start}, {"kind", "setupManualPairing"}};
}

DeviceError srp_failed() { return DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()); }
DeviceError chacha_failed() { return DeviceError::remote_pairing(RemotePairingError::chacha_encryption()); }

void append(TLV8Entries& to, TLV8Entries more) {
  for (auto& entry : more) to.push_back(std::move(entry));
}

}  // namespace

std::string draw_pairing_code() {
  // Rejection sampling keeps every code equally likely: 4,294,000,000 is the largest multiple of a million that
  // fits 32 bits.
  for (;;) {
    std::array<std::uint8_t, 4> raw{};
    crypto::random_bytes(raw);
    const std::uint32_t n =
        (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
    if (n < 4'294'000'000u) return fmt::format("{:06}", n % 1'000'000);
  }
}

RemotePairingResponder::~RemotePairingResponder() { OPENSSL_cleanse(session_key_.data(), session_key_.size()); }

asio::awaitable<Result<void>> RemotePairingResponder::handshake() {
  LOG_DEBUG(kTarget, "Waiting for device handshake request");
  // The device sends it as soon as it has connected; only the user's steps may take longer.
  auto request = co_await platform::async::with_timeout(kReplyTimeout, socket_.recv_plain(), DeviceError::timeout());
  if (!request) co_return std::unexpected(request.error());
  LOG_DEBUG(kTarget, "Handshake request: {}", pretty_print_plist(*request));
  const auto* asked = find_path(*request, {"request", "_0", "handshake", "_0"});
  if (!asked || !asked->as_dict())
    co_return std::unexpected(DeviceError::unexpected_response("missing request._0.handshake._0 in device handshake"));
  const auto* attempt = find_path(*asked, {"hostOptions", "attemptPairVerify"});
  if (attempt && attempt->as_bool() && *attempt->as_bool())
    co_return std::unexpected(DeviceError::unexpected_response(
        "device requested pair-verify; only device-initiated pair-setup is supported"));
  const platform::plist::Value response = handshake_response(host_info_);
  LOG_DEBUG(kTarget, "Sending handshake response: {}", pretty_print_plist(response));
  co_return co_await send_plain(response);
}

asio::awaitable<Result<void>> RemotePairingResponder::send_plain(const platform::plist::Value& body) {
  auto sent = co_await socket_.send_plain(body, sequence_number_);
  if (sent) ++sequence_number_;
  co_return sent;
}

asio::awaitable<Result<void>> RemotePairingResponder::send_pairing_data(const TLV8Entries& items,
                                                                        bool start_new_session) {
  co_return co_await send_plain(
      pairing_data_event(responder_data(socket_.serialize_bytes(serialize_tlv8(items)), start_new_session)));
}

asio::awaitable<Result<TLV8Entries>> RemotePairingResponder::receive_pairing_data() {
  auto message = co_await socket_.recv_plain();
  if (!message) co_return std::unexpected(message.error());
  const auto* data = find_path(*message, {"event", "_0", "pairingData", "_0", "data"});
  if (!data)
    co_return std::unexpected(
        DeviceError::unexpected_response("missing event._0.pairingData._0.data in device message"));
  auto bytes = socket_.deserialize_bytes(*data);
  if (!bytes) co_return std::unexpected(DeviceError::unexpected_response("failed to deserialize pairing data bytes"));
  auto entries = deserialize_tlv8(*bytes);
  if (!entries) co_return std::unexpected(DeviceError::remote_pairing(entries.error()));
  co_return std::move(*entries);
}

std::vector<std::uint8_t> RemotePairingResponder::sign_identity(const HostInfo& host_info, const RpPairingFile& file,
                                                                std::span<const std::uint8_t> session_key) {
  const crypto::Key32 prefix = crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Setup-Accessory-Sign-Salt"),
                                                session_key, ascii("Pair-Setup-Accessory-Sign-Info"));
  const crypto::Key32 signing_key(file.private_key());
  const crypto::Signature signature =
      crypto::ed25519_sign(signing_key, concat(prefix, ascii(file.identifier()), file.public_key()));
  const platform::plist::Value info =
      platform::plist::Dictionary{{"altIRK", platform::plist::Data(host_info.alt_irk.begin(), host_info.alt_irk.end())},
                                  {"btAddr", "11:22:33:44:55:66"},
                                  {"mac", platform::plist::Data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
                                  {"remotepairing_serial_number", "AAAAAAAAAAAA"},
                                  {"accountID", file.identifier()},
                                  {"remotepairing_udid", host_info.udid},
                                  {"model", host_info.model},
                                  {"name", host_info.name}};
  TLV8Entries record = {{TLV8Type::Identifier, ascii(file.identifier())},
                        {TLV8Type::PublicKey, Bytes(file.public_key().begin(), file.public_key().end())},
                        {TLV8Type::Signature, Bytes(signature.begin(), signature.end())}};
  // A long host name would push Info past one item; readers join the pieces.
  append(record, split_tlv8_value(TLV8Type::Info, opack_encode(info)));
  return serialize_tlv8(record);
}

asio::awaitable<Result<PeerDeviceInfo>> RemotePairingResponder::pair_setup(RpPairingFile& file,
                                                                           ShowPairingCode show_pairing_code) {
  LOG_DEBUG(kTarget, "Waiting for pair-setup M1");
  auto m1 = co_await receive_pairing_data();
  if (!m1) co_return std::unexpected(m1.error());
  if (auto ok = check_pair_setup_state(*m1, 1); !ok) co_return std::unexpected(ok.error());

  Bytes salt(16);
  crypto::random_bytes(salt);
  const std::string pin = draw_pairing_code();
  const quorlet_srp::SrpClient verifier_maker(quorlet_srp::srp_group());
  const Bytes verifier = verifier_maker.compute_verifier(kPairSetupUser, ascii(pin), salt);
  const quorlet_srp::SrpServer srp(quorlet_srp::srp_group());
  crypto::Key32 b;
  Bytes b_pub;
  do {
    crypto::random_bytes({b.data(), b.size()});
    b_pub = srp.compute_b_pub(b, verifier);
  } while (b_pub.size() != 384);

  co_await show_pairing_code(pin);

  TLV8Entries m2 = record(item(TLV8Type::State, Bytes{2}), item(TLV8Type::Salt, salt));
  append(m2, split_tlv8_value(TLV8Type::PublicKey, b_pub));
  LOG_DEBUG(kTarget, "Sending pair-setup M2 (salt + B)");
  if (auto sent = co_await send_pairing_data(m2, false); !sent) co_return std::unexpected(sent.error());

  LOG_DEBUG(kTarget, "Waiting for pair-setup M3");
  auto m3 = co_await receive_pairing_data();
  if (!m3) co_return std::unexpected(m3.error());
  if (auto ok = check_pairing_error(*m3); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_pair_setup_state(*m3, 3); !ok) co_return std::unexpected(ok.error());
  const Bytes a_pub = collect_tlv8_values(*m3, TLV8Type::PublicKey);
  const Bytes client_proof = collect_tlv8_values(*m3, TLV8Type::Proof);
  if (a_pub.empty() || client_proof.empty())
    co_return std::unexpected(DeviceError::unexpected_response("pair-setup M3 missing public key or proof"));

  auto outcome = srp.process_reply(b, verifier, a_pub, kPairSetupUser, salt);
  if (!outcome) {
    LOG_WARN(kTarget, "SRP process_reply failed: {}", outcome.error().debug());
    co_return std::unexpected(srp_failed());
  }
  if (!outcome->check_client_proof(client_proof)) {
    LOG_WARN(kTarget, "SRP client proof verification failed (wrong PIN?)");
    const TLV8Entries refused = record(item(TLV8Type::State, Bytes{4}), item(TLV8Type::ErrorResponse, Bytes{2}));
    if (auto sent = co_await send_pairing_data(refused, false); !sent) co_return std::unexpected(sent.error());
    co_return std::unexpected(srp_failed());
  }
  LOG_DEBUG(kTarget, "Sending pair-setup M4 (server proof)");
  const TLV8Entries m4 = record(item(TLV8Type::State, Bytes{4}),
                                item(TLV8Type::Proof, Bytes(outcome->proof().begin(), outcome->proof().end())));
  if (auto sent = co_await send_pairing_data(m4, false); !sent) co_return std::unexpected(sent.error());

  const crypto::Key32 encryption_key = crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Setup-Encrypt-Salt"),
                                                        outcome->key(), ascii("Pair-Setup-Encrypt-Info"));
  LOG_DEBUG(kTarget, "Waiting for pair-setup M5 (device identity)");
  auto m5 = co_await receive_pairing_data();
  if (!m5) co_return std::unexpected(m5.error());
  if (auto ok = check_pairing_error(*m5); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_pair_setup_state(*m5, 5); !ok) co_return std::unexpected(ok.error());
  auto opened = crypto::chacha20_poly1305_open(encryption_key, nonce_of("PS-Msg05"),
                                               collect_tlv8_values(*m5, TLV8Type::EncryptedData));
  if (!opened) {
    LOG_WARN(kTarget, "Failed to decrypt pair-setup M5: Error");
    co_return std::unexpected(chacha_failed());
  }
  auto device_record = deserialize_tlv8(*opened);
  if (!device_record) co_return std::unexpected(DeviceError::remote_pairing(device_record.error()));
  LOG_DEBUG(kTarget, "Decrypted device identity TLV: {}", summary(*device_record));

  // The device's signature is checked before anything of the device is kept.
  auto device = signed_peer_identity(*device_record, outcome->key(), "Pair-Setup-Controller-Sign-Salt",
                                     "Pair-Setup-Controller-Sign-Info");
  if (!device)
    co_return std::unexpected(DeviceError::unexpected_response("device signature in pair-setup does not verify"));
  auto info = parse_pair_record_response(*device_record);
  if (!info) co_return std::unexpected(info.error());

  LOG_DEBUG(kTarget, "Sending pair-setup M6 (our identity)");
  auto sealed = crypto::chacha20_poly1305_seal(encryption_key, nonce_of("PS-Msg06"),
                                               sign_identity(host_info_, file, outcome->key()));
  if (!sealed) co_return std::unexpected(chacha_failed());
  TLV8Entries m6 = split_tlv8_value(TLV8Type::EncryptedData, *sealed);
  m6.push_back(item(TLV8Type::State, Bytes{6}));
  if (auto sent = co_await send_pairing_data(m6, false); !sent) co_return std::unexpected(sent.error());

  file.set_paired_device(info->alt_irk, std::move(*device));
  OPENSSL_cleanse(session_key_.data(), session_key_.size());
  session_key_.assign(outcome->key().begin(), outcome->key().end());
  peer_device_info_ = *info;
  co_return std::move(*info);
}

}  // namespace quorlet::remote_pairing
