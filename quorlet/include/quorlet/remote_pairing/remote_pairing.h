// The host's end of one remote pairing control channel: the handshake, pair-verify, pair-setup as controller and
// the encrypted control requests, written once against the transport concept.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/crypto.h"
#include "quorlet/error.h"
#include "quorlet/remote_pairing/peer_device_info.h"
#include "quorlet/remote_pairing/rp_pairing_file.h"
#include "quorlet/remote_pairing/socket.h"

namespace quorlet::remote_pairing {

// The password devices accept for a pairing that their user confirms on the device instead of typing a code.
inline constexpr std::string_view kConsentPin = "000000";

// HKDF-SHA512 without salt over the session key: ("ClientEncrypt-main", "ServerEncrypt-main").
std::pair<crypto::Key32, crypto::Key32> derive_channel_keys(std::span<const std::uint8_t> session_key);

// Asked once when the device shows a code; the first six bytes of the text are the SRP password.
using CodePrompt = std::function<asio::awaitable<std::string>()>;

template <class T>
concept EncryptingSocket = requires(T& socket, std::vector<std::uint8_t> sealed, std::uint64_t n) {
  { socket.send_encrypted(std::move(sealed), n) } -> std::same_as<asio::awaitable<Result<void>>>;
};

template <RpPairingSocketProvider Socket>
class RemotePairingClient {
 public:
  RemotePairingClient(Socket socket, std::string sending_host);
  RemotePairingClient(RemotePairingClient&&) = default;
  ~RemotePairingClient();

  // Sends {"event":{"_0":{"pairingData":{"_0":pairing_data}}}}; the counter moves only when the send succeeds.
  asio::awaitable<Result<void>> send_pairing_data(platform::plist::Dictionary pairing_data);
  // The "data" value of the device's next pairing-data event, or its rejection as PairingRejected.
  asio::awaitable<Result<platform::plist::Value>> receive_pairing_data();
  asio::awaitable<Result<void>> send_pair_verify_failed();
  Result<std::reference_wrapper<const PeerDeviceInfo>> peer_device_info() const;

  // The handshake that asks the device to try pair-verify; gives the device's handshake value.
  asio::awaitable<Result<platform::plist::Value>> attempt_pair_verify();
  // Proves the file's identity to the device and authenticates the device against the identity pair-setup stored
  // in the file; anything short of that is PairVerifyFailed (after telling the device).
  asio::awaitable<Result<void>> pair_verify(const RpPairingFile& file);
  // Pair-setup as controller. On success the file holds a new key pair, the device's alt_irk and its identity.
  asio::awaitable<Result<void>> pair(RpPairingFile& file, CodePrompt code);
  // On this one connection: the handshake (its failure is the result), pair-verify with the file, and pair-setup
  // when pair-verify fails for any reason but its deadline: a device that left it unanswered may still answer it,
  // half of its answer may have been read, and pair-setup would take what comes for its own answer.
  asio::awaitable<Result<void>> verify_or_pair(RpPairingFile& file, CodePrompt code);

  // `request` is the request's compact JSON text, wiped once sealed. Only after a successful pair-verify or
  // pair-setup, and never again after a request failed half-way (its nonce may have been used).
  asio::awaitable<Result<platform::plist::Value>> send_encrypted_request(crypto::SecretBytes request) requires
      EncryptingSocket<Socket>;
  asio::awaitable<Result<std::uint16_t>> create_listener() requires EncryptingSocket<Socket>;

  Socket& socket() noexcept { return socket_; }
  const std::string& sending_host() const noexcept { return sending_host_; }
  std::span<const std::uint8_t> session_key() const noexcept { return session_key_; }
  std::uint64_t sequence_number() const noexcept { return sequence_number_; }
  std::uint64_t encryption_sequence() const noexcept { return encryption_sequence_; }
  const crypto::Key32& client_key() const noexcept { return client_key_; }
  const crypto::Key32& server_key() const noexcept { return server_key_; }

 private:
  asio::awaitable<Result<void>> send_plain(const platform::plist::Value& body);
  asio::awaitable<Result<void>> device_error_ending();
  // Ends pair-verify with `error`, telling the device first when it is PairVerifyFailed.
  asio::awaitable<Result<void>> told_device(DeviceError error);
  asio::awaitable<Result<void>> send_setup_record(const std::vector<std::uint8_t>& record, bool start);
  asio::awaitable<Result<std::vector<std::uint8_t>>> receive_record(const char* undecodable);
  // The device's next answer within the reply deadline; only the wait for the user's consent goes without one.
  asio::awaitable<Result<platform::plist::Value>> recv_answer();
  static Result<platform::plist::Value> pairing_data_in(const Result<platform::plist::Value>& message);
  void set_session_key(std::span<const std::uint8_t> key);
  void derive_keys();

  Socket socket_;
  std::string sending_host_;
  std::vector<std::uint8_t> session_key_;
  std::optional<PeerDeviceInfo> peer_device_info_;
  std::uint64_t sequence_number_ = 0;
  std::uint64_t encryption_sequence_ = 0;
  crypto::Key32 client_key_;
  crypto::Key32 server_key_;
  bool channel_keyed_ = false;   // a pair-verify or pair-setup succeeded
  bool channel_broken_ = false;  // an encrypted request failed after its nonce was used
};

extern template class RemotePairingClient<RpPairingSocket>;
extern template class RemotePairingClient<RemoteXpcPairingSocket>;

}  // namespace quorlet::remote_pairing
