/*
 * Obtains the pairing file for a device and puts it in the device's slot. For lockdown, the
 * multiplexer's stored record is tried first, and pairing with the device is the fallback. For the
 * remote modes, a device paired over Wi-Fi already has its file; otherwise a tunnel is opened and
 * a newly generated file is paired through the tunnel service inside it. The handler turns each
 * outcome into one PairingFileReady message and keeps the slot locked until that is sent.
 */
#include "backend/pairing.h"

#include "backend/error_text.h"
#include "backend/host_label.h"
#include "backend/route.h"
#include "backend/state.h"
#include "backend/tunnel.h"
#include "backend/usb.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "quorlet/pairing_certificates.h"
#include "quorlet/usbmuxd/usbmuxd.h"

namespace tallowick::backend::pairing {

using quorlet::DeviceError;
using quorlet::PairingFile;
using quorlet::usbmuxd::UsbmuxdAddr;
using state::BackendState;

asio::awaitable<quorlet::Result<TunnelServiceXpc>> tunnel_service_xpc(device_map::DeviceRoute route) {
  using FirstMessage = quorlet::remote_pairing::RemoteXpcPairingSocket::FirstMessage;
  auto socket = co_await route::connect_tunnel_service(std::move(route));
  if (!socket) co_return error_of(socket);
  auto client = co_await quorlet::xpc::RemoteXpcClient::create(std::move(*socket));
  if (!client) co_return error_of(client);
  if (auto opened = co_await client->open_channels(); !opened) co_return error_of(opened);
  // Some failure here is expected, so it is logged and not returned; the wait is bounded because
  // the message may not come at all.
  auto first = co_await platform::async::with_timeout(kFirstMessageTimeout, client->recv(), DeviceError::timeout());
  if (!first) {
    LOG_DEBUG(state::kLogTarget, "no first message from the tunnel service: {}", error_text::of(first.error()));
  }
  // Only a timeout leaves the message outstanding: it may still arrive later, and the pairing
  // socket is told so to keep it from being taken for a reply. A message that was read, or any
  // other error, counts as taken.
  const bool owed = !first && first.error().kind() == quorlet::DeviceErrorKind::Timeout;
  co_return TunnelServiceXpc{std::move(*client), owed ? FirstMessage::Owed : FirstMessage::Taken};
}

asio::awaitable<quorlet::Result<PairingFile>> stored_lockdown_file(quorlet::Result<UsbmuxdAddr> addr,
                                                                   std::string udid) {
  auto record = co_await usb::stored_pair_record(std::move(addr), udid);
  // The record is stamped with the UDID it was asked for, whatever it carried itself. The lookup
  // above gets a copy, so the string can be moved here.
  if (record) record->udid = std::move(udid);
  co_return record;
}

// Gives an identifier of the same length that differs from the input in its first character alone.
// An empty string has nothing to change, and a first byte of 0x80 or more belongs to a multi-byte
// UTF-8 character that replacing one byte would break.
std::optional<std::string> alternate_buid(std::string_view buid) {
  if (buid.empty() || static_cast<unsigned char>(buid.front()) >= 0x80) return std::nullopt;
  std::string alternate(buid);
  // "3C21" becomes "FC21" and "FC21" becomes "AC21"; the special case for F is what guarantees a
  // difference.
  alternate.front() = alternate.front() == 'F' ? 'A' : 'F';
  return alternate;
}

namespace {

// The multiplexer's BUID, over a connection of its own that is closed before the device is contacted.
asio::awaitable<quorlet::Result<std::string>> system_buid(UsbmuxdAddr addr) {
  auto connection = co_await addr.connect(0);
  if (!connection) co_return error_of(connection);
  auto buid = co_await connection->get_buid();
  if (!buid) co_return error_of(buid);
  auto alternate = alternate_buid(*buid);
  if (!alternate) co_return std::unexpected(DeviceError::unexpected_response("unusable BUID in ReadBUID response"));
  co_return std::move(*alternate);
}

}  // namespace

asio::awaitable<quorlet::Result<PairingFile>> pair_lockdown(frontend::Frontend frontend, frontend::ProgressTo to,
                                                            std::string udid, device_map::DeviceRoute route) {
  // Inside a tunnel there is no multiplexer to ask; a fresh identifier serves.
  const auto* multiplexer = std::get_if<device_map::DeviceRoute::Usbmuxd>(&route.value);
  // This value stands only for a tunnel route; for a multiplexer route it is overwritten below,
  // including by an error, so a failed BUID request stops the pairing before lockdown is
  // contacted.
  quorlet::Result<std::string> buid = quorlet::new_host_id();
  if (multiplexer) {
    auto addr = multiplexer->provider.addr();
    buid = co_await system_buid(std::move(addr));
  }
  if (!buid) co_return error_of(buid);
  // No session: this runs exactly when there is no pairing to make one with.
  auto lockdown = co_await route::lockdown(route, false);
  if (!lockdown) co_return error_of(lockdown);
  frontend.send_progress(to, std::string(kTrustProgress));
  auto file = co_await lockdown->pair(quorlet::new_host_id(), std::move(*buid), host_label());
  if (!file) co_return error_of(file);
  file->udid = std::move(udid);
  co_return std::move(*file);
}

asio::awaitable<quorlet::Result<TunnelServiceClient>> tunnel_service_client(device_map::DeviceRoute route) {
  auto connection = co_await tunnel_service_xpc(std::move(route));
  if (!connection) co_return error_of(connection);
  co_return TunnelServiceClient(
      quorlet::remote_pairing::RemoteXpcPairingSocket(std::move(connection->connection), connection->first),
      host_label());
}

// The route is copied on each call, so the function can be called repeatedly. The coroutine takes
// its route by value and does not depend on the closure staying alive.
TunnelServiceConnect tunnel_service_connect(device_map::DeviceRoute route) {
  return [route = std::move(route)] { return tunnel_service_client(route); };
}

asio::awaitable<std::string> consent_pin() { co_return std::string(quorlet::remote_pairing::kConsentPin); }

// Makes one pass per hint, each over a new connection but with the same file, so a later pass
// presents the identity that the earlier one used. The first failure ends the job and the file is
// dropped with it.
asio::awaitable<quorlet::Result<quorlet::remote_pairing::RpPairingFile>> pair_remote(TunnelServiceConnect connect,
                                                                                     frontend::Frontend frontend,
                                                                                     frontend::ProgressTo to) {
  auto file = quorlet::remote_pairing::RpPairingFile::generate(host_label());
  for (std::string_view hint : kRemotePairingHints) {
    frontend.send_progress(to, std::string(hint));
    auto client = co_await connect();
    if (!client) co_return error_of(client);
    // The pass's connection closes with the client at the end of the pass.
    if (auto paired = co_await client->verify_or_pair(file, consent_pin); !paired) co_return error_of(paired);
  }
  co_return file;
}

// Unlike pair_remote, this has no pairing step to fall back on: a file the device does not accept
// comes back as an error. The handshake has to succeed before the file is checked.
asio::awaitable<quorlet::Result<void>> verify_remote(TunnelServiceConnect connect,
                                                     quorlet::remote_pairing::RpPairingFile file) {
  auto client = co_await connect();
  if (!client) co_return error_of(client);
  if (auto handshake = co_await client->attempt_pair_verify(); !handshake) co_return error_of(handshake);
  co_return co_await client->pair_verify(file);
}

asio::awaitable<quorlet::Result<device_map::HeldPairingFile>> obtain_lockdown_file(const BackendState& state,
                                                                                   device_map::DeviceSlot& slot,
                                                                                   frontend::ProgressTo to) {
  std::string udid = device_map::device_id(to.key);
  // The UDID names the multiplexer's record and the exported file.
  if (!device_map::is_acceptable_udid(udid)) co_return std::unexpected(DeviceError::device_not_found());
  // Any failure to get the record, not just a missing one, leads on to pairing with the device.
  auto stored = co_await stored_lockdown_file(state.settings.usbmuxd, udid);
  if (stored) co_return device_map::HeldPairingFile{device_map::HeldPairingFile::Lockdown{std::move(*stored)}};
  LOG_DEBUG(state::kLogTarget, "no stored pair record: {}", error_text::of(stored.error()));

  auto route = co_await state.route(slot);
  if (!route) co_return error_of(route);
  auto paired = co_await pair_lockdown(state.frontend, std::move(to), std::move(udid), std::move(*route));
  if (!paired) co_return error_of(paired);
  co_return device_map::HeldPairingFile{device_map::HeldPairingFile::Lockdown{std::move(*paired)}};
}

// The request number travels with the progress, the held file and the final message, so each can
// be matched to the command that caused it.
asio::awaitable<void> handle_obtain_pairing_file(std::shared_ptr<BackendState> state, std::string key, PairingMode mode,
                                                 std::uint64_t request, device_map::LockedSlot slot) {
  const auto* paired = std::get_if<device_map::DeviceOrigin::RemotePaired>(&slot->origin.value);
  const bool remote = mode != PairingMode::Lockdown;
  const frontend::ProgressTo progress{key, request};
  quorlet::Result<device_map::HeldPairingFile> obtained = device_map::HeldPairingFile{};
  // No contact with the device is needed: the file that came with the Wi-Fi pairing is copied from
  // the slot's origin.
  if (remote && paired) {
    obtained = device_map::HeldPairingFile{device_map::HeldPairingFile::Remote{paired->file}};
  } else if (remote) {
    // Dropped when the command ends, which closes the tunnel.
    auto tunnel = co_await state->tunnel_route(*slot, progress);
    if (!tunnel) {
      obtained = error_of(tunnel);
    } else {
      auto file = co_await tunnel::on_route_thread(
          *tunnel, pair_remote(tunnel_service_connect(*tunnel), state->frontend, progress));
      if (file) {
        obtained = device_map::HeldPairingFile{device_map::HeldPairingFile::Remote{std::move(*file)}};
      } else {
        obtained = error_of(file);
      }
    }
  } else {
    obtained = co_await obtain_lockdown_file(*state, *slot, progress);
  }

  // A placeholder, since both branches below assign it. The export has to come before the hold,
  // which moves the file out of obtained.
  TextResult<ExportedPairingFile> file = std::unexpected(std::string());
  if (!obtained) {
    file = error_text::text_error(obtained);
  } else {
    file = error_text::text_result(obtained->export_file(device_map::device_id(key)));
  }
  // A new file is held even when its export failed: the file itself is good.
  if (obtained) slot->hold(std::move(*obtained), request);
  // Sent while the slot is still locked, so a command sent in reaction waits for this one to finish.
  state->frontend.send(FrontendEvent::PairingFileReady{std::move(key), std::move(file), request});
}

}  // namespace tallowick::backend::pairing
