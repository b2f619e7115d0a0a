/*
 * Drives pairing from the computer's side over a socket type given as a template parameter.
 * verify_or_pair() opens with a handshake, tries pair_verify() with the keys in the pairing file
 * and, unless that succeeds or times out, goes on to pair(), which replaces those keys. Both store
 * a session key, derive one cipher key per direction and set channel_keyed_, without which
 * send_encrypted_request() and create_listener() refuse to run. Plain and encrypted sends share
 * sequence_number_, while encryption_sequence_ supplies the nonce for a request and its reply. A
 * failure between sending a request and opening its reply leaves channel_broken_ set.
 */
#include "quorlet/remote_pairing/remote_pairing.h"

#include <fmt/format.h>

#include "device_text.h"
#include "json_value.h"
#include "messages.h"
#include "platform/async/timeout.h"
#include "platform/bytes/byte_writer.h"
#include "platform/log/log.h"
#include "quorlet/connection.h"
#include "quorlet/plist_text.h"
#include "quorlet/remote_pairing/pair_setup.h"
#include "quorlet/remote_pairing/pair_verify.h"
#include "quorlet/remote_pairing/tlv.h"

namespace quorlet::remote_pairing {

namespace {

constexpr std::string_view kLogTarget = "quorlet::remote_pairing";
using namespace messages;

// A rejection without a readable description still becomes a pairing_rejected error, with an empty
// reason, so the caller can tell a refusal from a malformed answer.
DeviceError rejection(const platform::plist::Value& rejected) {
  const auto* text = find_path(rejected, {"wrappedError", "userInfo", "NSLocalizedDescription"});
  const auto* reason = text ? text->as_string() : nullptr;
  return DeviceError::remote_pairing(
      RemotePairingError::pairing_rejected(reason ? device_text(*reason) : std::string()));
}

// start is true for M1 alone; M3 belongs to the session that M1 opened and passes false.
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

}  // namespace

// The label is all that differs between the two calls, so one session key gives each direction its
// own key. The first seals requests and the second opens replies. Swapping the pair would make
// every reply fail to open.
std::pair<crypto::Key32, crypto::Key32> derive_channel_keys(std::span<const std::uint8_t> session_key) {
  return {crypto::hkdf_key(crypto::Hash::Sha512, {}, session_key, ascii("ClientEncrypt-main")),
          crypto::hkdf_key(crypto::Hash::Sha512, {}, session_key, ascii("ServerEncrypt-main"))};
}

template <RpPairingSocketProvider Socket>
RemotePairingClient<Socket>::RemotePairingClient(Socket socket, std::string sending_host)
    : socket_(std::move(socket)), sending_host_(std::move(sending_host)), session_key_(32, 0) {
  // Gives both cipher keys a defined value from the start. They do not open the channel:
  // send_encrypted_request() looks at channel_keyed_, which is set after a completed verification
  // or pairing.
  derive_keys();
}

template <RpPairingSocketProvider Socket>
RemotePairingClient<Socket>::~RemotePairingClient() {
  // A vector frees its memory without clearing it, so the key bytes are overwritten first.
  OPENSSL_cleanse(session_key_.data(), session_key_.size());
}

template <RpPairingSocketProvider Socket>
void RemotePairingClient<Socket>::set_session_key(std::span<const std::uint8_t> key) {
  // The old key is wiped before assign(), which may move to a new buffer and free the old one as
  // it stands. For the same reason key must not be a view of session_key_ itself: it would be
  // zeroed before it is copied. The cipher keys do not follow by themselves; derive_keys() has to
  // be called afterwards.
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
  // The number moves on only after a successful send, so a failed send does not use one up.
  // Encrypted requests advance the same counter.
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
  // Puts the reply deadline on one receive. Waits that depend on the user, such as the consent
  // step in pair(), call the socket directly instead.
  return platform::async::with_timeout(kReplyTimeout, socket_.recv_plain(), DeviceError::timeout());
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<platform::plist::Value>> RemotePairingClient<Socket>::receive_pairing_data() {
  co_return pairing_data_in(co_await recv_answer());
}

template <RpPairingSocketProvider Socket>
Result<platform::plist::Value> RemotePairingClient<Socket>::pairing_data_in(
    const Result<platform::plist::Value>& message) {
  // Takes the whole receive result, so a transport error or timeout passes through unchanged and
  // callers can hand over a receive without checking it first. Data is looked for before a
  // rejection; a message with neither is reported as an unexpected response.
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
  // pair() is what fills this; a session set up by pair_verify() alone still gets the error. The
  // reference points into the client, so it must not be kept beyond the client's life or across
  // another pair() call.
  if (!peer_device_info_) {
    return std::unexpected(
        DeviceError::unexpected_response("paired peer device info is only available after a successful pair() call"));
  }
  return std::cref(*peer_device_info_);
}

// Receives one pairing message within the reply deadline and unpacks its bytes. undecodable is the
// error text for bytes the socket cannot decode. It is held as a bare pointer across the wait, so
// it must stay valid until the coroutine ends; the callers pass string literals.
template <RpPairingSocketProvider Socket>
asio::awaitable<Result<std::vector<std::uint8_t>>> RemotePairingClient<Socket>::receive_record(
    const char* undecodable) {
  auto data = co_await receive_pairing_data();
  if (!data) co_return error_of(data);
  auto bytes = socket_.deserialize_bytes(*data);
  if (!bytes) co_return std::unexpected(DeviceError::unexpected_response(undecodable));
  co_return std::move(*bytes);
}

// Sends the handshake and returns what the device puts under response._1.handshake._0. Nothing is
// stored in the client apart from the advanced sequence number, and verify_or_pair() checks only
// that the exchange succeeded.
template <RpPairingSocketProvider Socket>
asio::awaitable<Result<platform::plist::Value>> RemotePairingClient<Socket>::attempt_pair_verify() {
  LOG_DEBUG(kLogTarget, "Sending attemptPairVerify");
  if (auto sent = co_await send_plain(handshake_request()); !sent) co_return error_of(sent);
  LOG_DEBUG(kLogTarget, "Waiting for attemptPairVerify response");
  auto answer = co_await recv_answer();
  if (!answer) co_return error_of(answer);
  const auto* handshake_answer = find_path(*answer, {"response", "_1", "handshake"});
  const auto* value = handshake_answer ? find_path(*handshake_answer, {"_0"}) : nullptr;
  if (!value)
    co_return std::unexpected(DeviceError::unexpected_response("missing handshake response in attemptPairVerify"));
  co_return *value;
}

// Never returns success: the result is pair_verify_failed once the device has been told, or the
// send error if telling it failed.
template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::device_error_ending() {
  if (auto sent = co_await send_pair_verify_failed(); !sent) co_return sent;
  co_return std::unexpected(DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()));
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::told_device(DeviceError error) {
  // Only a failed verification is reported to the device. Other errors, such as a malformed
  // record, go back to the caller with nothing sent.
  if (error != DeviceError::remote_pairing(RemotePairingError::pair_verify_failed())) co_return std::unexpected(error);
  co_return co_await device_error_ending();
}

// Proves both sides to each other with keys from an earlier pairing, in four records: M1 and M3 go
// out, M2 and M4 come in. The file is only read. Until M4 is accepted the session key, cipher keys
// and channel_keyed_ stay as they were, so a failed attempt does not disturb them.
template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::pair_verify(const RpPairingFile& file) {
  // A new secret is drawn for every attempt. started is derived from it and has to live until M2
  // arrives, because consume_m2() needs it to answer the same exchange.
  crypto::Key32 secret;
  crypto::random_bytes({secret.data(), secret.size()});
  const pair_verify::Started started = pair_verify::start(secret);
  const Bytes m1 = pair_verify::build_m1(started);
  auto sent = co_await send_pairing_data(verify_data(socket_.serialize_bytes(m1), true));
  if (!sent) co_return sent;
  LOG_DEBUG(kLogTarget, "Waiting for response from verifyManualPairing");

  auto m2 = co_await receive_record("failed to deserialize pair-verify response bytes");
  if (!m2) co_return error_of(m2);
  // The device's record is checked against the peer stored in the file. proved then carries the
  // shared secret through to the end of the exchange.
  auto proved = pair_verify::consume_m2(started, std::move(*m2), file.paired_device());
  if (!proved) co_return co_await told_device(proved.error());

  auto m3 = pair_verify::build_m3(*proved, SigningIdentity::of(file));
  if (!m3) co_return error_of(m3);
  LOG_DEBUG(kLogTarget, "Waiting for signbuf response");
  sent = co_await send_pairing_data(verify_data(socket_.serialize_bytes(*m3), false));
  if (!sent) co_return sent;

  auto m4 = co_await receive_record("failed to deserialize pair-verify signature response bytes");
  if (!m4) co_return error_of(m4);
  if (auto accepted = pair_verify::consume_m4(std::move(*m4)); !accepted)
    co_return co_await told_device(accepted.error());
  // Done only now that the device has accepted M3. derive_keys() reads session_key_, so it must
  // come second, and the flag goes last so that it never announces keys that are not yet in place.
  set_session_key(proved->shared);
  derive_keys();
  channel_keyed_ = true;
  co_return Result<void>{};
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::send_setup_record(const Bytes& record, bool start) {
  co_return co_await send_pairing_data(setup_data(socket_.serialize_bytes(record), sending_host_, start));
}

// Sets up a new pairing in six records, M1 to M6, based on a code both sides know. code_prompt is
// called at most once, and not at all when the device asks its user for consent instead. Once M4
// has been accepted the file is changed, so a later failure leaves it with new keys and no paired
// device.
template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::pair(RpPairingFile& file, CodePrompt code_prompt) {
  namespace steps = pair_setup::controller;
  const Bytes m1 = steps::build_m1();
  if (auto sent = co_await send_setup_record(m1, true); !sent) co_return sent;

  // The first answer may also ask for the user's consent on the device, or refuse.
  auto answer = co_await recv_answer();
  if (!answer) co_return error_of(answer);
  // This answer is taken apart by hand because pairing_data_in() knows only data and rejection and
  // would report a consent request as an unexpected response.
  const auto* event = find_path(*answer, {"event", "_0"});
  if (!event || !event->as_dict())
    co_return std::unexpected(DeviceError::unexpected_response("missing event._0 in pair consent response"));
  // Stays empty unless the consent branch fills it; that is how the later step knows whether to
  // prompt.
  std::optional<std::string> code;
  platform::plist::Value m2_value;
  if (const auto* rejected = find_path(*event, {"pairingRejectedWithError"})) {
    co_return std::unexpected(rejection(*rejected));
  } else if (find_path(*event, {"awaitingUserConsent"})) {
    // Consent on the device takes the place of a typed code, but the SRP steps still need one, so
    // a fixed code is used. M2 then comes in a second message, after the decision.
    code = std::string(kConsentPin);
    // The device answers once the user has decided: no deadline.
    auto data = pairing_data_in(co_await socket_.recv_plain());
    if (!data) co_return error_of(data);
    m2_value = std::move(*data);
  } else if (const auto* data = find_path(*event, {"pairingData", "_0", "data"})) {
    m2_value = *data;
  } else {
    co_return std::unexpected(DeviceError::unexpected_response("missing pairing data in pair consent response"));
  }

  auto m2 = socket_.deserialize_bytes(m2_value);
  if (!m2)
    co_return std::unexpected(
        DeviceError::unexpected_response("failed to deserialize pairing data bytes in pair consent"));
  auto challenge = steps::consume_m2(std::move(*m2));
  if (!challenge) co_return error_of(challenge);
  // Asked after M2 has been decoded and checked, so the user is not bothered for a code when the
  // exchange has already failed.
  if (!code) code = co_await code_prompt();

  // A fresh random value for each call. build_m3() combines it with the challenge and the code,
  // and m3->srp keeps what consume_m4() needs to check the device's proof.
  crypto::Key32 a;
  crypto::random_bytes({a.data(), a.size()});
  auto m3 = steps::build_m3(*challenge, *code, a);
  if (!m3) co_return error_of(m3);
  if (auto sent = co_await send_setup_record(m3->record, false); !sent) co_return sent;

  auto m4 = co_await receive_record("failed to deserialize SRP proof response bytes");
  if (!m4) co_return error_of(m4);
  auto proved = steps::consume_m4(m3->srp, std::move(*m4));
  if (!proved) co_return error_of(proved);

  // The device has proved that it knows the code. Its identity-resolving key for this computer is fresh for
  // every pairing.
  set_session_key(proved->session_key());
  // Must come before SigningIdentity::of(file) below, or M5 would present the old key. It also
  // clears the stored peer, which set_paired_device() fills again after M6. The identifier is
  // kept.
  file.regenerate_keys();
  derive_keys();
  // Sixteen bytes, the length PeerDeviceInfo::from_dictionary() demands of a peer. This key goes
  // to the device in M5 and is not kept here; the alt_irk stored in the file later is the
  // device's.
  platform::plist::Data alt_irk(16);
  crypto::random_bytes(alt_irk);
  // The empty optional stands in the udid position: this side sends none. The name is the same
  // sending_host_ that goes with every setup record.
  const platform::plist::Value identity =
      identity_dictionary({alt_irk, file.identifier(), std::nullopt, "computer-model", sending_host_});
  auto m5 = steps::build_m5(*proved, SigningIdentity::of(file), identity);
  if (!m5) co_return error_of(m5);
  LOG_DEBUG(kLogTarget, "Sending encrypted data");
  if (auto sent = co_await send_setup_record(*m5, false); !sent) co_return sent;

  LOG_DEBUG(kLogTarget, "Waiting for encrypted data");
  // The same two steps as receive_record(), with a warning logged when the bytes cannot be
  // decoded.
  auto m6_value = co_await receive_pairing_data();
  if (!m6_value) co_return error_of(m6_value);
  auto m6 = socket_.deserialize_bytes(*m6_value);
  if (!m6) {
    LOG_WARN(kLogTarget, "Pairing data response was not deserializable");
    co_return std::unexpected(DeviceError::unexpected_response("failed to deserialize pair record response bytes"));
  }
  auto peer = steps::consume_m6(*proved, std::move(*m6));
  if (!peer) co_return error_of(peer);
  // Comes before the next line because it reads alt_irk from peer->info, which is then moved away.
  // The device part is a separate member, so moving it leaves info intact.
  file.set_paired_device(peer->info.alt_irk, std::move(peer->device));
  peer_device_info_ = std::move(peer->info);
  channel_keyed_ = true;
  co_return Result<void>{};
}

// The file must be writable because the fallback to pair() replaces its keys and peer.
template <RpPairingSocketProvider Socket>
asio::awaitable<Result<void>> RemotePairingClient<Socket>::verify_or_pair(RpPairingFile& file, CodePrompt code) {
  if (auto handshake = co_await attempt_pair_verify(); !handshake) co_return error_of(handshake);
  auto verified = co_await pair_verify(file);
  // A timeout is returned as it is, since a silent device would not answer a new pairing either.
  // Any other error leads to pair(), whose own result then replaces the verification error.
  if (verified || verified.error().kind() == DeviceErrorKind::Timeout) co_return verified;
  co_return co_await pair(file, std::move(code));
}

template <RpPairingSocketProvider Socket>
asio::awaitable<Result<platform::plist::Value>> RemotePairingClient<Socket>::send_encrypted_request(
    crypto::SecretBytes request) requires EncryptingSocket<Socket> {
  if (!channel_keyed_ || channel_broken_) co_return std::unexpected(DeviceError::session_inactive());
  crypto::Nonce nonce{};
  platform::bytes::store_le<std::uint64_t>(nonce, 0, encryption_sequence_);
  auto sealed = crypto::chacha20_poly1305_seal(client_key_, nonce, request);
  request.wipe();
  if (!sealed) co_return std::unexpected(chacha_failed());

  // From here until the reply opens, a failure may have spent this nonce: no further request may follow.
  channel_broken_ = true;
  if (auto sent = co_await socket_.send_encrypted(std::move(*sealed), sequence_number_); !sent)
    co_return error_of(sent);
  ++sequence_number_;
  auto reply = co_await recv_answer();
  if (!reply) co_return error_of(reply);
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

// Asks the device over the encrypted channel to open a listener and returns its port. The request
// text is built from the current session key, so it has to follow the pair_verify() or pair() call
// that set that key. The range check comes before the narrowing cast: 65536 would otherwise turn
// into 0, and 65537 into port 1.
template <RpPairingSocketProvider Socket>
asio::awaitable<Result<std::uint16_t>> RemotePairingClient<Socket>::create_listener() requires
    EncryptingSocket<Socket> {
  auto response = co_await send_encrypted_request(create_listener_text(session_key_));
  if (!response) co_return error_of(response);
  LOG_DEBUG(kLogTarget, "createListener response: {}", pretty_print_plist(*response));
  const auto* port = find_path(*response, {"createListener", "port"});
  const auto number = port ? port->as_u64() : std::nullopt;
  if (!number) co_return std::unexpected(DeviceError::unexpected_response("missing port in createListener response"));
  if (*number < 1 || *number > 65535) {
    co_return std::unexpected(
        DeviceError::unexpected_response(fmt::format("createListener port {} is outside 1 to 65535", *number)));
  }
  co_return static_cast<std::uint16_t>(*number);
}

// The member bodies are in this source file, so other sources can link only against the socket
// types instantiated here. A new socket type needs its own line. Members whose requires clause a
// socket does not meet are left out of its instantiation.
template class RemotePairingClient<RpPairingSocket>;
template class RemotePairingClient<RemoteXpcPairingSocket>;

}  // namespace quorlet::remote_pairing
