#include "quorlet/remote_pairing/remote_pairing.h"

#include <fmt/format.h>

#include "json_value.h"
#include "messages.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "quorlet/connection.h"
#include "quorlet/plist_text.h"
#include "quorlet/remote_pairing/opack.h"
#include "quorlet/remote_pairing/tlv.h"
#include "quorlet_srp/srp.h"

namespace quorlet::remote_pairing {

namespace {

constexpr const char* kTarget = "quorlet::remote_pairing";
constexpr std::array<std::uint8_t, 10> kPairSetupUser = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};
// Split point of the two values that the controller sends in two items.
constexpr std::size_t kControllerSplit = 254;

using namespace messages;

DeviceError rejection(const platform::plist::Value& rejected) {
  const auto* text = find_path(rejected, {"wrappedError", "userInfo", "NSLocalizedDescription"});
  const auto* reason = text ? text->as_string() : nullptr;
  return DeviceError::remote_pairing(RemotePairingError::pairing_rejected(reason ? *reason : std::string()));
}

Result<TLV8Entries> decode_tlv(std::span<const std::uint8_t> bytes) {
  auto entries = deserialize_tlv8(bytes);
  if (!entries) return std::unexpected(DeviceError::remote_pairing(entries.error()));
  return std::move(*entries);
}

const TLV8Entry* first_of(const TLV8Entries& entries, TLV8Type type) {
  for (const auto& entry : entries)
    if (entry.tlv_type == type) return &entry;
  return nullptr;
}

// A value cut at the controller's split point: a first item of at most 254 bytes, then the rest in one item when
// it fits one (the usual case) and in items of 255 bytes when it does not (a sealed M5 with a long host name).
void append_split(TLV8Entries& entries, TLV8Type type, std::span<const std::uint8_t> value) {
  const std::size_t first = std::min(value.size(), kControllerSplit);
  entries.push_back({type, Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(first))});
  for (auto& piece : split_tlv8_value(type, value.subspan(first))) entries.push_back(std::move(piece));
}

platform::plist::Dictionary verify_data(platform::plist::Value data, bool start) {
  return platform::plist::Dictionary{
      {"data", std::move(data)}, {"kind", "verifyManualPairing"}, {"startNewSession", start}};
}

platform::plist::Dictionary setup_data(platform::plist::Value data, const std::string& sending_host, bool start) {
  return platform::plist::Dictionary{{"data", std::move(data)},
                                     {"kind", "setupManualPairing"},
                                     {"sendingHost", sending_host},
                                     {"startNewSession", start}};
}

DeviceError srp_failed() { return DeviceError::remote_pairing(RemotePairingError::srp_auth_failed()); }
DeviceError chacha_failed() { return DeviceError::remote_pairing(RemotePairingError::chacha_encryption()); }

// The identity dictionary the controller sends in M5. Its identity-resolving key is fresh for every pairing.
platform::plist::Value controller_info(const RpPairingFile& file, const std::string& sending_host) {
  platform::plist::Data alt_irk(16);
  crypto::random_bytes(alt_irk);
  return platform::plist::Dictionary{{"altIRK", std::move(alt_irk)},
                                     {"btAddr", "11:22:33:44:55:66"},
                                     {"mac", platform::plist::Data{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
                                     {"remotepairing_serial_number", "AAAAAAAAAAAA"},
                                     {"accountID", file.identifier()},
                                     {"model", "computer-model"},
                                     {"name", sending_host}};
}

}  // namespace

std::pair<crypto::Key32, crypto::Key32> derive_channel_keys(std::span<const std::uint8_t> session_key) {
  return {crypto::hkdf_key(crypto::Hash::Sha512, {}, session_key, ascii("ClientEncrypt-main")),
          crypto::hkdf_key(crypto::Hash::Sha512, {}, session_key, ascii("ServerEncrypt-main"))};
}

template <RpPairingSocketProvider Socket>
RemotePairingClient<Socket>::RemotePairingClient(Socket socket, std::string sending_host)
    : socket_(std::move(socket)), sending_host_(std::move(sending_host)), session_key_(32, 0) {
  derive_keys();
}

template <RpPairingSocketProvider Socket>
RemotePairingClient<Socket>::~RemotePairingClient() {
  OPENSSL_cleanse(session_key_.data(), session_key_.size());
}

template <RpPairingSocketProvider Socket>
void RemotePairingClient<Socket>::set_session_key(std::span<const std::uint8_t> key) {
  OPENSSL_cleanse(session_key_.data(), session_key_.size());
  session_key_.assign(key.begin(), key.end());
}

template <RpPairingSocketProvider Socket>
void RemotePairingClient<Socket>::derive_keys() {
  auto [client, server] = derive_channel_keys(session_key_);
  client_key_ = client;  // the assignment wipes the previous key first
  server_key_ = server;
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::send_plain(const platform::plist::Value& body) {
  auto sent = co_await socket_.send_plain(body, sequence_number_);
  if (sent) ++sequence_number_;
  co_return sent;
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::send_pairing_data(platform::plist::Dictionary pairing_data) {
  co_return co_await send_plain(pairing_data_event(std::move(pairing_data)));
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::send_pair_verify_failed() {
  co_return co_await send_plain(pair_verify_failed_event());
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<platform::plist::Value>> RemotePairingClient<Socket>::recv_answer() {
  return platform::async::with_timeout(kReplyTimeout, socket_.recv_plain(), DeviceError::timeout());
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<platform::plist::Value>> RemotePairingClient<Socket>::receive_pairing_data() {
  co_return pairing_data_in(co_await recv_answer());
}

template <RpPairingSocketProvider Socket>
Result<platform::plist::Value> RemotePairingClient<Socket>::pairing_data_in(
    const Result<platform::plist::Value>& message) {
  if (!message) return std::unexpected(message.error());
  const auto* event = find_path(*message, {"event", "_0"});
  if (!event) return std::unexpected(DeviceError::unexpected_response("missing event._0 in pairing data response"));
  if (const auto* data = find_path(*event, {"pairingData", "_0", "data"})) return *data;
  const auto* rejected = find_path(*event, {"pairingRejectedWithError"});
  if (!rejected) {
    return std::unexpected(
        DeviceError::unexpected_response("pairing data response contained neither data nor rejection"));
  }
  return std::unexpected(rejection(*rejected));
}

template <RpPairingSocketProvider Socket>
Result<std::reference_wrapper<const PeerDeviceInfo>> RemotePairingClient<Socket>::peer_device_info() const {
  if (!peer_device_info_) {
    return std::unexpected(
        DeviceError::unexpected_response("paired peer device info is only available after a successful pair() call"));
  }
  return std::cref(*peer_device_info_);
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<std::vector<std::uint8_t>>> RemotePairingClient<Socket>::receive_record(
    const char* undecodable) {
  auto data = co_await receive_pairing_data();
  if (!data) co_return std::unexpected(data.error());
  auto bytes = socket_.deserialize_bytes(*data);
  if (!bytes) co_return std::unexpected(DeviceError::unexpected_response(undecodable));
  co_return std::move(*bytes);
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<platform::plist::Value>> RemotePairingClient<Socket>::attempt_pair_verify() {
  LOG_DEBUG(kTarget, "Sending attemptPairVerify");
  if (auto sent = co_await send_plain(handshake_request()); !sent) co_return std::unexpected(sent.error());
  LOG_DEBUG(kTarget, "Waiting for attemptPairVerify response");
  auto answer = co_await recv_answer();
  if (!answer) co_return std::unexpected(answer.error());
  const auto* handshake_answer = find_path(*answer, {"response", "_1", "handshake"});
  const auto* value = handshake_answer ? find_path(*handshake_answer, {"_0"}) : nullptr;
  if (!value)
    co_return std::unexpected(DeviceError::unexpected_response("missing handshake response in attemptPairVerify"));
  co_return *value;
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::device_error_ending() {
  if (auto sent = co_await send_pair_verify_failed(); !sent) co_return sent;
  co_return std::unexpected(DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()));
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::pair_verify(const RpPairingFile& file) {
  crypto::Key32 secret;
  crypto::random_bytes({secret.data(), secret.size()});
  const crypto::PublicKey host_public = crypto::x25519_public_key(secret);

  const TLV8Entries m1 =
      record(item(TLV8Type::State, Bytes{1}), item(TLV8Type::PublicKey, Bytes(host_public.begin(), host_public.end())));
  auto sent = co_await send_pairing_data(verify_data(socket_.serialize_bytes(serialize_tlv8(m1)), true));
  if (!sent) co_return sent;
  LOG_DEBUG(kTarget, "Waiting for response from verifyManualPairing");

  auto m2_bytes = co_await receive_record("failed to deserialize pair-verify response bytes");
  if (!m2_bytes) co_return std::unexpected(m2_bytes.error());
  auto m2 = decode_tlv(*m2_bytes);
  if (!m2) co_return std::unexpected(m2.error());
  if (first_of(*m2, TLV8Type::ErrorResponse)) co_return co_await device_error_ending();
  const TLV8Entry* device_key = first_of(*m2, TLV8Type::PublicKey);
  if (!device_key) {
    LOG_WARN(kTarget, "No public key in TLV data");
    co_return std::unexpected(DeviceError::unexpected_response("missing public key in pair-verify TLV data"));
  }
  if (device_key->data.size() != 32) {
    LOG_WARN(kTarget, "Device public key isn't the expected size");
    co_return std::unexpected(DeviceError::not_enough_bytes(device_key->data.size(), 32));
  }
  const Bytes device_public = device_key->data;

  auto shared = crypto::x25519(secret, device_public);
  if (!shared) {
    LOG_WARN(kTarget, "Device ephemeral key gives no shared secret");
    co_return co_await device_error_ending();
  }
  set_session_key(*shared);
  const crypto::Key32 verify_key = crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Verify-Encrypt-Salt"), *shared,
                                                    ascii("Pair-Verify-Encrypt-Info"));

  // The device proves its identity in M2: its identifier and a signature over both ephemeral keys, sealed, which
  // must match the identity that pair-setup stored with the file.
  const auto& device = file.paired_device();
  if (!device) {
    LOG_DEBUG(kTarget, "No stored device identity to verify the device against. This is expected for a new pairing.");
    co_return co_await device_error_ending();
  }
  auto opened = crypto::chacha20_poly1305_open(verify_key, nonce_of("PV-Msg02"),
                                               collect_tlv8_values(*m2, TLV8Type::EncryptedData));
  auto device_record = opened ? decode_tlv(*opened) : Result<TLV8Entries>(std::unexpected(chacha_failed()));
  const bool device_proved =
      device_record && collect_tlv8_values(*device_record, TLV8Type::Identifier) == ascii(device->identifier) &&
      crypto::ed25519_verify(device->public_key, concat(device_public, ascii(device->identifier), host_public),
                             collect_tlv8_values(*device_record, TLV8Type::Signature));
  if (!device_proved) {
    LOG_WARN(kTarget, "Device identity in pair-verify does not match the paired device");
    co_return co_await device_error_ending();
  }

  const crypto::Key32 signing_key(file.private_key());
  const crypto::Signature signature =
      crypto::ed25519_sign(signing_key, concat(host_public, ascii(file.identifier()), device_public));
  const TLV8Entries inner = record(item(TLV8Type::Identifier, ascii(file.identifier())),
                                   item(TLV8Type::Signature, Bytes(signature.begin(), signature.end())));
  auto sealed = crypto::chacha20_poly1305_seal(verify_key, nonce_of("PV-Msg03"), serialize_tlv8(inner));
  if (!sealed) co_return std::unexpected(chacha_failed());
  const TLV8Entries m3 = record(item(TLV8Type::State, Bytes{3}), item(TLV8Type::EncryptedData, std::move(*sealed)));
  LOG_DEBUG(kTarget, "Waiting for signbuf response");
  sent = co_await send_pairing_data(verify_data(socket_.serialize_bytes(serialize_tlv8(m3)), false));
  if (!sent) co_return sent;

  auto m4_bytes = co_await receive_record("failed to deserialize pair-verify signature response bytes");
  if (!m4_bytes) co_return std::unexpected(m4_bytes.error());
  auto m4 = decode_tlv(*m4_bytes);
  if (!m4) co_return std::unexpected(m4.error());
  LOG_DEBUG(kTarget, "Verify TLV: {}", pretty_debug(*m4));
  // The device proved itself in M2; M4 only says whether it accepts us, so anything but an error item (no State
  // item, no item at all) is acceptance.
  if (first_of(*m4, TLV8Type::ErrorResponse)) {
    LOG_DEBUG(kTarget, "Verification failed, device reported an error. This is expected for a new pairing.");
    co_return co_await device_error_ending();
  }
  derive_keys();
  channel_keyed_ = true;
  co_return Result<void>{};
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::pair(RpPairingFile& file, CodePrompt code_prompt) {
  // Braced lists stay out of co_await expressions: GCC 12 cannot keep their arrays across a suspension.
  const TLV8Entries m1 = record(item(TLV8Type::Method, Bytes{0}), item(TLV8Type::State, Bytes{1}));
  auto sent = co_await send_pairing_data(setup_data(socket_.serialize_bytes(serialize_tlv8(m1)), sending_host_, true));
  if (!sent) co_return sent;

  // The first answer may also ask for the user's consent on the device, or refuse.
  auto answer = co_await recv_answer();
  if (!answer) co_return std::unexpected(answer.error());
  const auto* event = find_path(*answer, {"event", "_0"});
  if (!event || !event->as_dict())
    co_return std::unexpected(DeviceError::unexpected_response("missing event._0 in pair consent response"));
  std::optional<std::string> code;
  platform::plist::Value m2_value;
  if (const auto* rejected = find_path(*event, {"pairingRejectedWithError"})) {
    co_return std::unexpected(rejection(*rejected));
  } else if (find_path(*event, {"awaitingUserConsent"})) {
    code = std::string(kConsentPin);
    // The device answers once the user has decided: no deadline.
    auto data = pairing_data_in(co_await socket_.recv_plain());
    if (!data) co_return std::unexpected(data.error());
    m2_value = std::move(*data);
  } else if (const auto* data = find_path(*event, {"pairingData", "_0", "data"})) {
    m2_value = *data;
  } else {
    co_return std::unexpected(DeviceError::unexpected_response("missing pairing data in pair consent response"));
  }

  auto m2_bytes = socket_.deserialize_bytes(m2_value);
  if (!m2_bytes)
    co_return std::unexpected(
        DeviceError::unexpected_response("failed to deserialize pairing data bytes in pair consent"));
  auto m2 = decode_tlv(*m2_bytes);
  if (!m2) co_return std::unexpected(m2.error());
  LOG_DEBUG(kTarget, "Received pairingData response: {}", pretty_debug(*m2));
  Bytes salt, b_pub;
  for (const auto& entry : *m2) {
    if (entry.tlv_type == TLV8Type::Salt) salt = entry.data;
    if (entry.tlv_type == TLV8Type::PublicKey) b_pub.insert(b_pub.end(), entry.data.begin(), entry.data.end());
    if (entry.tlv_type == TLV8Type::ErrorResponse) {
      LOG_WARN(kTarget, "Pairing data contained error response");
      co_return std::unexpected(
          DeviceError::unexpected_response("pairing data contained error response during pair consent"));
    }
  }
  if (!code) code = co_await code_prompt();
  if (salt.empty() || b_pub.empty()) {
    LOG_WARN(kTarget, "Pairing data did not contain salt or public key");
    co_return std::unexpected(DeviceError::unexpected_response("pairing data missing salt or public key"));
  }
  if (code->size() < 6) {
    co_return std::unexpected(DeviceError::remote_pairing(
        RemotePairingError::pairing_rejected("the pairing code has fewer than six digits")));
  }

  crypto::Key32 a;
  crypto::random_bytes({a.data(), a.size()});
  const quorlet_srp::SrpClient srp(quorlet_srp::srp_group());
  const Bytes a_pub = srp.compute_a_pub(a);
  auto outcome = srp.process_reply(a, kPairSetupUser, ascii(std::string_view(*code).substr(0, 6)), salt, b_pub);
  if (!outcome) {
    LOG_WARN(kTarget, "SRP verifier creation failed: {}", outcome.error().debug());
    co_return std::unexpected(srp_failed());
  }
  TLV8Entries m3 = record(item(TLV8Type::State, Bytes{3}));
  append_split(m3, TLV8Type::PublicKey, a_pub);
  m3.push_back(item(TLV8Type::Proof, Bytes(outcome->proof().begin(), outcome->proof().end())));
  if (sent = co_await send_pairing_data(setup_data(socket_.serialize_bytes(serialize_tlv8(m3)), sending_host_, false));
      !sent)
    co_return sent;

  auto m4_value = co_await receive_pairing_data();
  if (!m4_value) co_return std::unexpected(m4_value.error());
  auto m4_bytes = socket_.deserialize_bytes(*m4_value);
  if (!m4_bytes)
    co_return std::unexpected(DeviceError::unexpected_response("failed to deserialize SRP proof response bytes"));
  auto m4 = decode_tlv(*m4_bytes);
  if (!m4) co_return std::unexpected(m4.error());
  LOG_DEBUG(kTarget, "Proof response: {}", pretty_debug(*m4));
  const TLV8Entry* proof = first_of(*m4, TLV8Type::Proof);
  if (!proof && first_of(*m4, TLV8Type::ErrorResponse)) {
    // The device refused our proof: the code was wrong.
    LOG_WARN(kTarget, "Device refused the client proof (wrong code?)");
    co_return std::unexpected(srp_failed());
  }
  if (!proof) {
    LOG_WARN(kTarget, "Proof response did not contain server proof");
    co_return std::unexpected(DeviceError::unexpected_response("missing server proof in SRP response"));
  }
  if (auto checked = outcome->check_server_proof(proof->data); !checked) {
    LOG_WARN(kTarget, "Server auth failed: {}", checked.error().debug());
    co_return std::unexpected(srp_failed());
  }

  // The device has proved that it knows the code.
  const crypto::Key32 encryption_key = crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Setup-Encrypt-Salt"),
                                                        outcome->key(), ascii("Pair-Setup-Encrypt-Info"));
  set_session_key(outcome->key());
  file.regenerate_keys();
  derive_keys();

  const crypto::Key32 prefix = crypto::hkdf_key(crypto::Hash::Sha512, ascii("Pair-Setup-Controller-Sign-Salt"),
                                                outcome->key(), ascii("Pair-Setup-Controller-Sign-Info"));
  const crypto::Key32 signing_key(file.private_key());
  const crypto::Signature signature =
      crypto::ed25519_sign(signing_key, concat(prefix, ascii(file.identifier()), file.public_key()));
  TLV8Entries inner = record(item(TLV8Type::Identifier, ascii(file.identifier())),
                             item(TLV8Type::PublicKey, Bytes(file.public_key().begin(), file.public_key().end())),
                             item(TLV8Type::Signature, Bytes(signature.begin(), signature.end())));
  for (auto& piece : split_tlv8_value(TLV8Type::Info, opack_encode(controller_info(file, sending_host_))))
    inner.push_back(std::move(piece));
  auto sealed = crypto::chacha20_poly1305_seal(encryption_key, nonce_of("PS-Msg05"), serialize_tlv8(inner));
  if (!sealed) {
    LOG_WARN(kTarget, "Chacha encryption failed: Error");
    co_return std::unexpected(chacha_failed());
  }
  LOG_DEBUG(kTarget, "ciphertext len: {}", sealed->size());
  TLV8Entries m5;
  append_split(m5, TLV8Type::EncryptedData, *sealed);
  m5.push_back(item(TLV8Type::State, Bytes{5}));
  LOG_DEBUG(kTarget, "Sending encrypted data");
  if (sent = co_await send_pairing_data(setup_data(socket_.serialize_bytes(serialize_tlv8(m5)), sending_host_, false));
      !sent)
    co_return sent;

  LOG_DEBUG(kTarget, "Waiting for encrypted data");
  auto m6_value = co_await receive_pairing_data();
  if (!m6_value) co_return std::unexpected(m6_value.error());
  auto m6_bytes = socket_.deserialize_bytes(*m6_value);
  if (!m6_bytes) {
    LOG_WARN(kTarget, "Pairing data response was not deserializable");
    co_return std::unexpected(DeviceError::unexpected_response("failed to deserialize pair record response bytes"));
  }
  auto m6 = decode_tlv(*m6_bytes);
  if (!m6) co_return std::unexpected(m6.error());
  Bytes device_sealed;
  for (const auto& entry : *m6) {
    if (entry.tlv_type == TLV8Type::EncryptedData)
      device_sealed.insert(device_sealed.end(), entry.data.begin(), entry.data.end());
    if (entry.tlv_type == TLV8Type::ErrorResponse) {
      LOG_WARN(kTarget, "TLV contained error response");
      co_return std::unexpected(DeviceError::unexpected_response("TLV error response in pair record save"));
    }
  }
  auto opened = crypto::chacha20_poly1305_open(encryption_key, nonce_of("PS-Msg06"), device_sealed);
  if (!opened) co_return std::unexpected(chacha_failed());
  auto device_record = decode_tlv(*opened);
  if (!device_record) co_return std::unexpected(device_record.error());
  LOG_DEBUG(kTarget, "Decrypted plaintext TLV: {}", summary(*device_record));
  auto info = parse_pair_record_response(*device_record);
  if (!info) co_return std::unexpected(info.error());

  auto device = signed_peer_identity(*device_record, outcome->key(), "Pair-Setup-Accessory-Sign-Salt",
                                     "Pair-Setup-Accessory-Sign-Info");
  if (!device)
    co_return std::unexpected(DeviceError::unexpected_response("device signature in pair-setup does not verify"));
  file.set_paired_device(info->alt_irk, std::move(*device));
  peer_device_info_ = std::move(*info);
  channel_keyed_ = true;
  co_return Result<void>{};
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::verify_or_pair(RpPairingFile& file, CodePrompt code) {
  if (auto handshake = co_await attempt_pair_verify(); !handshake) co_return std::unexpected(handshake.error());
  if (auto verified = co_await pair_verify(file)) co_return verified;
  co_return co_await pair(file, std::move(code));
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<platform::plist::Value>> RemotePairingClient<Socket>::send_encrypted_request(
    crypto::SecretBytes request) requires EncryptingSocket<Socket> {
  if (!channel_keyed_ || channel_broken_) co_return std::unexpected(DeviceError::session_inactive());
  crypto::Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(encryption_sequence_ >> (8 * i));
  auto sealed = crypto::chacha20_poly1305_seal(client_key_, nonce, request);
  request.wipe();
  if (!sealed) co_return std::unexpected(chacha_failed());

  // From here until the reply opens, a failure may have spent this nonce: no further request may follow.
  channel_broken_ = true;
  if (auto sent = co_await socket_.send_encrypted(std::move(*sealed), sequence_number_); !sent)
    co_return std::unexpected(sent.error());
  ++sequence_number_;
  auto reply = co_await recv_answer();
  if (!reply) co_return std::unexpected(reply.error());
  const auto* payload = find_path(*reply, {"message", "streamEncrypted", "_0"});
  auto reply_bytes = payload ? socket_.deserialize_bytes(*payload) : std::nullopt;
  if (!reply_bytes)
    co_return std::unexpected(DeviceError::unexpected_response("missing encrypted data in streamEncrypted response"));
  auto opened = crypto::chacha20_poly1305_open(server_key_, nonce, *reply_bytes);
  if (!opened) co_return std::unexpected(chacha_failed());
  ++encryption_sequence_;
  channel_broken_ = false;

  auto parsed = parse_json<nlohmann::json>({reinterpret_cast<const char*>(opened->data()), opened->size()});
  auto value = parsed ? from_json(*parsed) : Result<platform::plist::Value>(std::unexpected(parsed.error()));
  if (!value) co_return std::unexpected(DeviceError::internal_error(std::string(value.error().text())));
  const auto* response = find_path(*value, {"response", "_1"});
  if (!response)
    co_return std::unexpected(DeviceError::unexpected_response("missing response._1 in encrypted response"));
  co_return *response;
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<std::uint16_t>> RemotePairingClient<Socket>::create_listener() requires
    EncryptingSocket<Socket> {
  auto response = co_await send_encrypted_request(create_listener_text(session_key_));
  if (!response) co_return std::unexpected(response.error());
  LOG_DEBUG(kTarget, "createListener response: {}", pretty_print_plist(*response));
  const auto* port = find_path(*response, {"createListener", "port"});
  const auto number = port ? port->as_u64() : std::nullopt;
  if (!number) co_return std::unexpected(DeviceError::unexpected_response("missing port in createListener response"));
  if (*number < 1 || *number > 65535) {
    co_return std::unexpected(
        DeviceError::unexpected_response(fmt::format("createListener port {} is outside 1 to 65535", *number)));
  }
  co_return static_cast<std::uint16_t>(*number);
}

template class RemotePairingClient<RpPairingSocket>;
template class RemotePairingClient<RemoteXpcPairingSocket>;

}  // namespace quorlet::remote_pairing
