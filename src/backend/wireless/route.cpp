/*
 * Opens a tunnel to a device that was paired wirelessly before, and wraps it as a route. The
 * device is found by its mDNS advertisement, then proved by pair-verify on a control connection,
 * which also has the device open a listener for the tunnel. A second connection to that listener
 * carries the tunnel itself, keyed from the control session. The first step that fails ends the
 * attempt with its error.
 */
#include "backend/wireless/route.h"

#include <memory>
#include <optional>
#include <utility>

#include "backend/host_label.h"
#include "backend/tunnel.h"
#include "platform/async/mutex.h"
#include "platform/log/log.h"
#include "quorlet/remote_pairing/auth_tag.h"
#include "quorlet/remote_pairing/tunnel.h"

namespace tallowick::backend::wireless {

namespace {
constexpr const char* kLogTarget = "tallowick::backend::wireless";
}  // namespace

using quorlet::DeviceError;
using quorlet::remote_pairing::RpPairingFile;

// Both TXT entries have to be present and the tag has to verify for the identifier under this key;
// a service lacking either one is simply no match.
bool paired_device_matches(const platform::mdns::ResolvedService& service, std::span<const std::uint8_t> alt_irk) {
  const auto identifier = discovery::txt_text(service, "identifier");
  const auto tag = discovery::txt_text(service, "authTag");
  return identifier && tag && quorlet::remote_pairing::verify_auth_tag(alt_irk, *identifier, *tag);
}

asio::awaitable<quorlet::Result<WirelessTunnel>> open_wireless_tunnel(RpPairingFile file,
                                                                      discovery::Interfaces interfaces) {
  // Without this key no advertisement could be matched, so the attempt ends before any search.
  if (!file.alt_irk()) co_return std::unexpected(DeviceError::unexpected_response(kNoAltIrk));
  auto matcher = [alt_irk = *file.alt_irk()](const platform::mdns::ResolvedService& service) {
    return paired_device_matches(service, alt_irk);
  };
  const auto address =
      co_await discovery::find_service(kRemotePairingService, std::move(matcher), std::move(interfaces));
  if (!address) co_return std::unexpected(DeviceError::device_not_found());

  auto control = co_await discovery::connect_address(*address, std::nullopt);
  if (!control) co_return error_of(control);
  WirelessClient client(quorlet::remote_pairing::RpPairingSocket(std::move(*control), "host"), host_label());
  // The order is fixed: the handshake opens the exchange, pair_verify proves both the file and the
  // device, and only then is a listener asked for.
  if (auto handshake = co_await client.attempt_pair_verify(); !handshake) co_return error_of(handshake);
  // Also proves the device: its key must be the one pair-setup kept, whatever the advertisement said.
  if (auto verified = co_await client.pair_verify(file); !verified) co_return error_of(verified);
  auto port = co_await client.create_listener();
  if (!port) co_return error_of(port);
  LOG_DEBUG(kLogTarget, "device is listening for a tunnel on {}", *port);

  // Same address as the control connection, but on the port that create_listener returned.
  auto connection = co_await discovery::connect_address(*address, *port);
  if (!connection) co_return error_of(connection);
  // The key comes from the client's session, so this connection depends on the pair_verify above
  // having succeeded.
  auto tunnel = co_await quorlet::remote_pairing::connect_tls_psk_tunnel(std::move(*connection), client.session_key());
  if (!tunnel) co_return error_of(tunnel);
  const std::uint16_t rsd_port = tunnel->info.server_rsd_port;
  auto software = quorlet::tcp::software_tunnel(std::move(tunnel->stream), tunnel->info);
  if (!software) co_return error_of(software);
  // The client travels with the tunnel, since destroying it here would end the control connection.
  co_return WirelessTunnel{std::move(client), std::move(*software), rsd_port};
}

namespace {

// Adapts the tunnel to the form tunnel::start takes: the software tunnel, an owner for the control
// connection, and the port for RSD.
asio::awaitable<quorlet::Result<tunnel::Opened>> open_for_route(RpPairingFile file, discovery::Interfaces interfaces) {
  auto tunnel = co_await open_wireless_tunnel(std::move(file), std::move(interfaces));
  if (!tunnel) co_return error_of(tunnel);
  // The client goes behind a lock shared by every copy of the route, which keeps the control connection open
  // beside the tunnel.
  auto control = std::make_shared<platform::async::AsyncLocked<WirelessClient>>(std::move(tunnel->client));
  co_return tunnel::Opened{std::move(tunnel->software), std::move(control), tunnel->rsd_port};
}

}  // namespace

// The opening coroutine is handed over unstarted, leaving tunnel::start to run it.
asio::awaitable<quorlet::Result<device_map::DeviceRoute>> open_wireless_route(RpPairingFile file,
                                                                              discovery::Interfaces interfaces) {
  co_return co_await tunnel::start(open_for_route(std::move(file), std::move(interfaces)));
}

}  // namespace tallowick::backend::wireless
