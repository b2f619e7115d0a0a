/*
 * Answers a device that starts pairing with this computer. handshake() has to run first, as the
 * device begins pair-setup once it has that answer; pair_setup() then takes in M1, M3 and M5 and
 * replies with M2, M4 and M6. Both send through send_plain(), which numbers the messages in one
 * sequence. The pairing file and the stored session key change only after M6 has been sent.
 */
#include "quorlet/remote_pairing/responder.h"

#include <fmt/format.h>

#include "messages.h"
#include "platform/async/timeout.h"
#include "platform/bytes/byte_reader.h"
#include "platform/log/log.h"
#include "quorlet/connection.h"
#include "quorlet/crypto.h"
#include "quorlet/plist_text.h"
#include "quorlet/remote_pairing/pair_setup.h"

namespace quorlet::remote_pairing {

namespace {

constexpr std::string_view kLogTarget = "quorlet::remote_pairing::responder";

using namespace messages;

// The responder's pairing data: "data", "startNewSession", then "kind".
platform::plist::Dictionary responder_data(platform::plist::Value data, bool start) {
  return platform::plist::Dictionary{
      {"data", std::move(data)}, {"startNewSession", start}, {"kind", "setupManualPairing"}};
}

// What this computer tells of itself in pair-setup.
IdentityInfo identity_of(const HostInfo& host, const RpPairingFile& file) {
  return {host.alt_irk, file.identifier(), host.udid, host.model, host.name};
}

}  // namespace

std::string draw_pairing_code() {
  // Rejection sampling keeps every code equally likely: 4,294,000,000 is the largest multiple of a million that
  // fits 32 bits.
  for (;;) {
    // Four random bytes are read as one big-endian number. 1,000,042 leaves 42 and becomes
    // "000042", with the zeros kept. 4,294,967,295 is drawn again, because the 967,296 values from
    // 4,294,000,000 up would give the low codes one extra chance each.
    std::array<std::uint8_t, 4> raw{};
    crypto::random_bytes(raw);
    const auto n = platform::bytes::load_be<std::uint32_t, 0>(std::span<const std::uint8_t, 4>(raw));
    if (n < 4'294'000'000u) return fmt::format("{:06}", n % 1'000'000);
  }
}

RemotePairingResponder::~RemotePairingResponder() { OPENSSL_cleanse(session_key_.data(), session_key_.size()); }

// Takes the device's opening request and answers with this computer's details. A request without
// the handshake dictionary is refused before anything is sent.
asio::awaitable<Result<void>> RemotePairingResponder::handshake() {
  LOG_DEBUG(kLogTarget, "Waiting for device handshake request");
  // The device sends it as soon as it has connected; only the user's steps may take longer.
  auto request = co_await platform::async::with_timeout(kReplyTimeout, socket_.recv_plain(), DeviceError::timeout());
  if (!request) co_return error_of(request);
  LOG_DEBUG(kLogTarget, "Handshake request: {}", pretty_print_plist(*request));
  const auto* asked = find_path(*request, {"request", "_0", "handshake", "_0"});
  if (!asked || !asked->as_dict())
    co_return std::unexpected(DeviceError::unexpected_response("missing request._0.handshake._0 in device handshake"));
  const auto* attempt = find_path(*asked, {"hostOptions", "attemptPairVerify"});
  // Only an explicit true is refused. A missing flag, a value that is not a boolean and false all
  // go on to pair-setup.
  if (attempt && attempt->as_bool() && *attempt->as_bool())
    co_return std::unexpected(DeviceError::unexpected_response(
        "device requested pair-verify; only device-initiated pair-setup is supported"));
  const platform::plist::Value response = handshake_response(host_info_);
  LOG_DEBUG(kLogTarget, "Sending handshake response: {}", pretty_print_plist(response));
  co_return co_await send_plain(response);
}

asio::awaitable<Result<void>> RemotePairingResponder::send_plain(const platform::plist::Value& body) {
  auto sent = co_await socket_.send_plain(body, sequence_number_);
  // A failed send leaves the number unchanged.
  if (sent) ++sequence_number_;
  co_return sent;
}

asio::awaitable<Result<void>> RemotePairingResponder::send_pairing_data(const std::vector<std::uint8_t>& record,
                                                                        bool start_new_session) {
  co_return co_await send_plain(pairing_data_event(responder_data(socket_.serialize_bytes(record), start_new_session)));
}

// Has no deadline of its own. pair_setup() wraps it in a timeout for M1 and M5 and calls it bare
// for M3, so a new caller must decide which kind of wait it is.
asio::awaitable<Result<std::vector<std::uint8_t>>> RemotePairingResponder::receive_pairing_data() {
  auto message = co_await socket_.recv_plain();
  if (!message) co_return error_of(message);
  const auto* data = find_path(*message, {"event", "_0", "pairingData", "_0", "data"});
  if (!data)
    co_return std::unexpected(
        DeviceError::unexpected_response("missing event._0.pairingData._0.data in device message"));
  auto bytes = socket_.deserialize_bytes(*data);
  if (!bytes) co_return std::unexpected(DeviceError::unexpected_response("failed to deserialize pairing data bytes"));
  co_return std::move(*bytes);
}

// Builds the signed identity record from its arguments alone, without touching the socket or a
// running session. kAccessorySign marks it as signed in the accessory's role.
std::vector<std::uint8_t> RemotePairingResponder::sign_identity(const HostInfo& host_info, const RpPairingFile& file,
                                                                std::span<const std::uint8_t> session_key) {
  return signed_identity_record(SigningIdentity::of(file), session_key, kAccessorySign,
                                identity_dictionary(identity_of(host_info, file)));
}

// Allows one attempt at the code: a wrong proof ends the call, and the next call draws a new code
// and salt. The file's own keys are used as they are, not regenerated.
asio::awaitable<Result<PeerDeviceInfo>> RemotePairingResponder::pair_setup(RpPairingFile& file,
                                                                           ShowPairingCode show_pairing_code) {
  namespace steps = pair_setup::responder;
  // The device starts pair-setup as soon as it has the handshake's answer and sends M5 right after M4: both are
  // waits on the device. Only M3 waits for its user, who types the code shown.
  LOG_DEBUG(kLogTarget, "Waiting for pair-setup M1");
  auto m1 = co_await platform::async::with_timeout(kReplyTimeout, receive_pairing_data(), DeviceError::timeout());
  if (!m1) co_return error_of(m1);
  if (auto ok = steps::consume_m1(std::move(*m1)); !ok) co_return error_of(ok);

  Bytes salt(16);
  crypto::random_bytes(salt);
  const std::string pin = draw_pairing_code();
  std::optional<steps::Offer> offer;
  // make_offer() can turn a value of b down, so another is drawn until one is accepted. Salt and
  // code stay the same throughout.
  while (!offer) {
    crypto::Key32 b;
    crypto::random_bytes({b.data(), b.size()});
    offer = steps::make_offer(salt, pin, b);
  }

  // M2 goes out only after this finishes, so the callback has to return once the code is visible
  // and must not wait for the user to type it on the device.
  co_await show_pairing_code(pin);

  const Bytes m2 = steps::build_m2(*offer);
  LOG_DEBUG(kLogTarget, "Sending pair-setup M2 (salt + B)");
  if (auto sent = co_await send_pairing_data(m2, false); !sent) co_return error_of(sent);

  LOG_DEBUG(kLogTarget, "Waiting for pair-setup M3");
  auto m3 = co_await receive_pairing_data();
  if (!m3) co_return error_of(m3);
  auto m4 = steps::consume_m3(*offer, std::move(*m3));
  if (!m4) co_return error_of(m4);
  if (m4->proved) LOG_DEBUG(kLogTarget, "Sending pair-setup M4 (server proof)");
  // Sent even when the proof was wrong, so that the device gets an answer. Only then does the call
  // end with the SRP error.
  if (auto sent = co_await send_pairing_data(m4->record, false); !sent) co_return error_of(sent);
  if (!m4->proved) co_return std::unexpected(srp_auth_failed());
  // Refers into m4, which therefore has to stay alive and unmoved until the session key is copied
  // at the end.
  const pair_setup::Proved& proved = *m4->proved;

  LOG_DEBUG(kLogTarget, "Waiting for pair-setup M5 (device identity)");
  auto m5 = co_await platform::async::with_timeout(kReplyTimeout, receive_pairing_data(), DeviceError::timeout());
  if (!m5) co_return error_of(m5);
  auto peer = steps::consume_m5(proved, std::move(*m5));
  if (!peer) co_return error_of(peer);

  LOG_DEBUG(kLogTarget, "Sending pair-setup M6 (our identity)");
  const platform::plist::Value identity = identity_dictionary(identity_of(host_info_, file));
  auto m6 = steps::build_m6(proved, SigningIdentity::of(file), identity);
  if (!m6) co_return error_of(m6);
  if (auto sent = co_await send_pairing_data(*m6, false); !sent) co_return error_of(sent);

  // Waits until M6 has gone out, so an earlier failure leaves the previous pairing in the file
  // untouched.
  file.set_paired_device(peer->info.alt_irk, std::move(peer->device));
  // The old key is wiped before assign() can release its buffer.
  OPENSSL_cleanse(session_key_.data(), session_key_.size());
  session_key_.assign(proved.session_key().begin(), proved.session_key().end());
  // Copied first, because the return below moves the same object out.
  peer_device_info_ = peer->info;
  co_return std::move(peer->info);
}

}  // namespace quorlet::remote_pairing
