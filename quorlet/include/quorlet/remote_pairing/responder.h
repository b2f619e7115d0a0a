// The responder end of one control channel: this computer offering itself for pairing, with the device as
// controller. Pair-setup as the accessory, with a random six-digit code shown to the user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorlet/error.h"
#include "quorlet/remote_pairing/host_info.h"
#include "quorlet/remote_pairing/peer_device_info.h"
#include "quorlet/remote_pairing/rp_pairing_file.h"
#include "quorlet/remote_pairing/socket.h"

namespace quorlet::remote_pairing {

// Hands the code on to whoever shows it; completes once it has.
using ShowPairingCode = std::function<asio::awaitable<void>(std::string)>;

class RemotePairingResponder {
 public:
  // The socket's envelopes carry "originatedBy" "device".
  RemotePairingResponder(RpPairingSocket socket, HostInfo host_info)
      : socket_(std::move(socket)), host_info_(std::move(host_info)) {}
  RemotePairingResponder(RemotePairingResponder&&) = default;
  ~RemotePairingResponder();

  // Answers the device's handshake request, announcing what this computer allows: pair-setup only. A device that
  // asks for pair-verify gets no answer.
  asio::awaitable<Result<void>> handshake();

  asio::awaitable<Result<void>> send_plain(const platform::plist::Value& body);
  // A pairing-data event around a TLV8 record, and the record of the device's next one.
  asio::awaitable<Result<void>> send_pairing_data(const std::vector<std::uint8_t>& record, bool start_new_session);
  asio::awaitable<Result<std::vector<std::uint8_t>>> receive_pairing_data();

  // On success the file holds the device's alt_irk and identity, and the device's identity is returned.
  asio::awaitable<Result<PeerDeviceInfo>> pair_setup(RpPairingFile& file, ShowPairingCode show_pairing_code);

  // This host's pair-setup identity record for M6, signed under the session key K.
  static std::vector<std::uint8_t> sign_identity(const HostInfo& host_info, const RpPairingFile& file,
                                                 std::span<const std::uint8_t> session_key);

  RpPairingSocket& socket() noexcept { return socket_; }
  const HostInfo& host_info() const noexcept { return host_info_; }
  std::span<const std::uint8_t> session_key() const noexcept { return session_key_; }
  const std::optional<PeerDeviceInfo>& peer_device_info() const noexcept { return peer_device_info_; }
  std::uint64_t sequence_number() const noexcept { return sequence_number_; }

 private:
  RpPairingSocket socket_;
  HostInfo host_info_;
  std::vector<std::uint8_t> session_key_;
  std::optional<PeerDeviceInfo> peer_device_info_;
  std::uint64_t sequence_number_ = 0;
};

// A code drawn uniformly from 000000 to 999999.
std::string draw_pairing_code();

}  // namespace quorlet::remote_pairing
