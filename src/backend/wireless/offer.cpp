/*
 * Lets a device start the pairing: it listens on a free port, advertises that port over mDNS,
 * takes one connection and runs the responder's side of pairing on it. The order matters, since
 * the port has to be known before it can be advertised, and the handshake comes before pair-setup.
 * Progress goes to the window as wireless statuses along the way, while the outcome is returned to
 * the caller. The listener and the advertisement are locals of the offer, so both end with it
 * however it returns.
 */
#include "backend/wireless/offer.h"

#include <system_error>

#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "backend/discovery.h"
#include "platform/log/log.h"
#include "quorlet/device_socket.h"
#include "quorlet/remote_pairing/responder.h"

namespace tallowick::backend::wireless {

namespace {

constexpr const char* kLogTarget = "tallowick::backend::wireless";

namespace rp = quorlet::remote_pairing;
using quorlet::DeviceError;

// The multicast-DNS failures of an offer, as I/O errors whose texts say which step failed; the responder's own
// text goes to the log.
enum class MdnsFailure { Start = 1, Advertise = 2 };

// Gives the two failures their texts, so that a plain std::error_code can carry them through
// DeviceError::socket. Any code other than Start reads as "failed to advertise".
class MdnsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mdns"; }
  std::string message(int code) const override {
    return code == static_cast<int>(MdnsFailure::Start) ? "failed to start mDNS daemon" : "failed to advertise";
  }
};

DeviceError mdns_failure(MdnsFailure failure, const platform::mdns::Error& detail) {
  // Static because an error_code keeps only a pointer to its category, and the returned error
  // outlives this call.
  static const MdnsCategory category;
  const std::error_code code(static_cast<int>(failure), category);
  LOG_WARN(kLogTarget, "{}: {}", code.message(), detail);
  return DeviceError::socket(code);
}

// Listening on every IPv4 interface on a port the system picks.
quorlet::Result<asio::ip::tcp::acceptor> listen_anywhere(const asio::any_io_executor& executor) {
  asio::ip::tcp::acceptor acceptor(executor);
  const asio::ip::tcp::endpoint anywhere(asio::ip::address_v4::any(), 0);
  // Each step runs only if the one before it succeeded, so error holds the first failure when it
  // is tested at the end.
  std::error_code error;
  acceptor.open(anywhere.protocol(), error);
  if (!error) acceptor.bind(anywhere, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(DeviceError::socket(error));
  return acceptor;
}

}  // namespace

// Withdraws the advertisement when its owner goes. The result is dropped, as a destructor has no
// caller to report to; with an empty service_ there is nothing to withdraw.
PairableHostAdvertisement::~PairableHostAdvertisement() {
  if (service_) (void)service_->unregister_service(full_name_);
}

quorlet::Result<PairableHostAdvertisement> advertise_pairable_host(const host_identity::HostIdentity& identity,
                                                                   std::uint16_t port,
                                                                   const std::vector<std::string>& interfaces) {
  const std::string& identifier = identity.pairing_file.identifier();
  // The host name takes at most the first 8 characters of the identifier: "0123456789" gives
  // "quorlet-01234567.local.", and a shorter identifier is used whole.
  auto service = platform::mdns::Daemon::start(
      {interfaces, fmt::format("quorlet-{}.local.", std::string_view(identifier).substr(0, 8))});
  if (!service) return std::unexpected(mdns_failure(MdnsFailure::Start, service.error()));
  // "remotepairing-pairable-host" is longer than a service name may be by default.
  (*service)->set_max_service_name_length(30);
  // Registered after the limit is raised, since the name has 27 characters. The full name that
  // comes back is what the destructor later unregisters.
  auto full_name =
      (*service)->register_service({identifier, kPairableHostService, port, identity.info.txt_properties(identifier)});
  if (!full_name) return std::unexpected(mdns_failure(MdnsFailure::Advertise, full_name.error()));
  LOG_INFO(kLogTarget, "advertising {} on port {}", *full_name, port);
  return PairableHostAdvertisement(std::move(*full_name), std::move(*service));
}

// Waits for nothing; it is a coroutine because the responder's callback has to return an
// awaitable. Its parameters are values, so they live in its own frame.
asio::awaitable<void> show_pairing_code(frontend::Frontend frontend, std::string code) {
  frontend.send(FrontendEvent::Wireless{WirelessStatus::ShowCode{std::move(code)}});
  co_return;
}

asio::awaitable<quorlet::Result<WirelessPairingResult>> offer_pairing(host_identity::HostIdentity identity,
                                                                      frontend::Frontend frontend,
                                                                      std::vector<std::string> interfaces) {
  auto acceptor = listen_anywhere(co_await asio::this_coro::executor);
  if (!acceptor) co_return error_of(acceptor);
  std::error_code error;
  // The listener was bound to port 0, so the port the system really chose is read back here for
  // the advertisement.
  const std::uint16_t port = acceptor->local_endpoint(error).port();
  if (error) co_return std::unexpected(DeviceError::socket(error));
  // Has to stay a named local: destroying it unregisters the service, and the device could no
  // longer find this host.
  auto advertisement = advertise_pairable_host(identity, port, interfaces);
  if (!advertisement) co_return error_of(advertisement);
  frontend.send(FrontendEvent::Wireless{WirelessStatus::Offering{identity.info.name}});

  // Only the first device is taken; the listener stays open, accepting nothing more, until the job ends.
  asio::ip::tcp::socket connection(acceptor->get_executor());
  // redirect_error puts a failed accept into error, so it is returned as a result and not thrown.
  co_await acceptor->async_accept(connection, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected(DeviceError::socket(error));
  // An unreadable peer address changes only the log line; the pairing goes on.
  const auto peer = connection.remote_endpoint(error);
  LOG_INFO(kLogTarget, "device connected from {}",
           error ? std::string("an unknown address") : discovery::endpoint_text(peer));
  frontend.send(FrontendEvent::Wireless{WirelessStatus::DeviceConnected{}});

  rp::RemotePairingResponder responder(rp::RpPairingSocket(quorlet::make_tcp_socket(std::move(connection)), "device"),
                                       identity.info);
  rp::RpPairingFile file = identity.pairing_file;  // this pairing's own copy: pair-setup gives it the device's key
  if (auto answered = co_await responder.handshake(); !answered) co_return error_of(answered);
  rp::ShowPairingCode show = [frontend](std::string code) { return show_pairing_code(frontend, std::move(code)); };
  auto peer_info = co_await responder.pair_setup(file, std::move(show));
  if (!peer_info) co_return error_of(peer_info);
  // Pairing can still fail here, when from_peer refuses the udid the device reported.
  co_return from_peer(*peer_info, std::move(file));
}

}  // namespace tallowick::backend::wireless
