// Devices on the local network: found by multicast DNS, reached over plain TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "backend/events.h"
#include "backend/frontend.h"
#include "platform/mdns/mdns.h"
#include "quorlet/device_socket.h"
#include "quorlet/error.h"
#include "quorlet/pairing_file.h"

namespace tallowick::backend::discovery {

inline constexpr const char* kLogTarget = "tallowick::backend::discovery";
inline constexpr std::chrono::seconds kConnectTimeout{4};
inline constexpr std::chrono::seconds kSearchTimeout{6};
inline constexpr const char* kManualPairingService = "_remotepairing-manual-pairing._tcp.local.";
inline constexpr const char* kLockdownService = "_apple-mobdev2._tcp.local.";

// Anyone on the local network can announce services: the list keeps this many devices at most. No home or office
// network has a thousand devices that offer pairing with a code, and a list that long would be of no use in the
// window either; the avahi cache under it holds about as many instances per interface.
inline constexpr std::size_t kMaxDiscoveredDevices = 1024;
// While the list is full, a warning about the announcements it leaves out comes at most this often.
inline constexpr std::chrono::seconds kFullListWarningInterval{60};
// After a list is sent, the changes of this time join the next one: a network that announces without pause costs
// the window a few lists a second, not one per packet. A change after a quiet spell is sent at once.
inline constexpr std::chrono::milliseconds kListInterval{250};

// The devices as the discovery task keeps them.
struct DiscoveryMap {
  std::unordered_map<std::string, DiscoveredDevice> devices;  // by full name
  std::optional<std::chrono::steady_clock::time_point> full_warned;
  bool passed_over = false;  // a new device was left out while the map was full
};
using Matcher = std::function<bool(const platform::mdns::ResolvedService&)>;
// An address given, or a lookup that may find one.
using Search = std::function<asio::awaitable<std::optional<asio::ip::tcp::endpoint>>()>;
using Target = std::variant<asio::ip::tcp::endpoint, Search>;

// The value of the first TXT property named `key` in any letter case; empty for a bare key or one that is not UTF-8.
std::optional<std::string> txt_text(const platform::mdns::ResolvedService& service, std::string_view key);

// The first address of the service with its port; an IPv6 address keeps the interface it was seen on as scope.
std::optional<asio::ip::tcp::endpoint> first_service_address(const platform::mdns::ResolvedService& service);

// The TXT "name", else the instance name of a manual-pairing service, else the full name up to its first dot; as the
// window shows it (device_map::shown_text).
std::string display_name(const platform::mdns::ResolvedService& service);

// By lower-cased name.
std::vector<DiscoveredDevice> sorted_discovered_devices(const DiscoveryMap& map);

// Whether an "authTag" of the service is the identity tag of its "identifier" under the host id.
bool identifier_tag_matches(const platform::mdns::ResolvedService& service, std::string_view host_id);

// The device that holds the pairing file: its instance name is its Wi-Fi MAC address and "@", or it announces
// the identity tag of the file's host id.
bool lockdown_device_matches(const platform::mdns::ResolvedService& service, const quorlet::PairingFile& file);

// Multicast DNS runs on `interfaces` (all of them when empty) in what follows.
using Interfaces = std::vector<std::string>;

// The first address of the first service of the type that the matcher accepts within kSearchTimeout of browsing.
asio::awaitable<std::optional<asio::ip::tcp::endpoint>> find_service(std::string service_type, Matcher matcher,
                                                                     Interfaces interfaces);

asio::awaitable<std::optional<asio::ip::tcp::endpoint>> find_lockdown_device(quorlet::PairingFile file,
                                                                             Interfaces interfaces);

// Keeps the window's list of devices that offer pairing with a code up to date, for the life of the backend.
asio::awaitable<void> watch_manual_pairing_devices(frontend::Frontend frontend, Interfaces interfaces);

// One event of the discovery task on its map; whether a list is due. A new device is left out, with a warning,
// while the map holds kMaxDiscoveredDevices; one listed already is updated.
bool update_discovery_map(DiscoveryMap& map, const platform::mdns::BrowseEvent& event);

// Once the map has room again after passing over devices: the devices of `known` (what the multicast-DNS layer
// holds) that it does not list come in, until it is full again. Whether any came in.
bool take_passed_over(DiscoveryMap& map, const std::vector<platform::mdns::ResolvedService>& known);

// update_discovery_map and the list to send, when one is due.
std::optional<std::vector<DiscoveredDevice>> apply_browse_event(DiscoveryMap& map,
                                                                const platform::mdns::BrowseEvent& event);

// "1.2.3.4:62078", or "[fe80::1%12]:62078" with the scope id when it is not 0.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// A TCP connection to `address` (its port replaced by `port` when given), made within kConnectTimeout; a
// connection not made in time fails as a socket error of the timed-out kind.
asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_address(asio::ip::tcp::endpoint address,
                                                                           std::optional<std::uint16_t> port);

// Connects to the address given or found; a search that finds nothing is "device not found".
asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_target(Target target);

}  // namespace tallowick::backend::discovery
