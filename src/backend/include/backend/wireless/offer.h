// Offering this computer for pairing over Wi-Fi: a TCP listener announced by multicast DNS as a pairable host, one
// device accepted, its handshake answered and pair-setup run as the accessory with a code the window shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "backend/frontend.h"
#include "backend/host_identity.h"
#include "backend/wireless/result.h"
#include "platform/mdns/mdns.h"
#include "quorlet/error.h"

namespace tallowick::backend::wireless {

inline constexpr const char* kPairableHostService = "_remotepairing-pairable-host._tcp.local.";

// One registered advertisement on a multicast-DNS instance of its own; dropping it withdraws the service, then
// stops the instance.
class PairableHostAdvertisement {
 public:
  PairableHostAdvertisement(std::string full_name, std::unique_ptr<platform::mdns::Daemon> service)
      : full_name_(std::move(full_name)), service_(std::move(service)) {}
  PairableHostAdvertisement(PairableHostAdvertisement&&) = default;
  PairableHostAdvertisement& operator=(PairableHostAdvertisement&&) = delete;
  ~PairableHostAdvertisement();

  const std::string& full_name() const noexcept { return full_name_; }

 private:
  std::string full_name_;
  std::unique_ptr<platform::mdns::Daemon> service_;
};

// Announces the identity's identifier as a pairable host on `port`, under the host name "quorlet-" and the
// identifier's first 8 characters, with the identity's TXT properties; multicast DNS uses `interfaces` (every
// interface when empty).
quorlet::Result<PairableHostAdvertisement> advertise_pairable_host(const host_identity::HostIdentity& identity,
                                                                   std::uint16_t port,
                                                                   const std::vector<std::string>& interfaces);

// Shows the code pair-setup drew for the user to type on the device.
asio::awaitable<void> show_pairing_code(frontend::Frontend frontend, std::string code);

// The responder job. Waits as long as it takes for a device and for the user; everything it opened (listener,
// advertisement, connection) goes with it, also when its task is aborted.
asio::awaitable<quorlet::Result<WirelessPairingResult>> offer_pairing(host_identity::HostIdentity identity,
                                                                      frontend::Frontend frontend,
                                                                      std::vector<std::string> interfaces);

}  // namespace tallowick::backend::wireless
