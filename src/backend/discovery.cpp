/*
 * Finds devices through multicast DNS and opens TCP connections to them. A long-running watcher
 * folds the events of the manual pairing service into a map of limited size and sends the sorted
 * list to the frontend at a limited rate. One-off searches browse for a given service type under a
 * deadline and return the address of the first match. Connecting takes either a known address or a
 * search to run first, and has a deadline of its own. Names announced on the network go through
 * shown_text before they are listed or logged.
 */
#include "backend/discovery.h"

#include <algorithm>

#include <fmt/format.h>

#include <asio/redirect_error.hpp>

#include "backend/device_map.h"
#include "platform/async/timeout.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "quorlet/mdns/identity_tag.h"

namespace tallowick::backend::discovery {

using platform::mdns::ResolvedService;
using quorlet::DeviceError;

namespace {

// Only A to Z are folded, whatever the locale; bytes outside ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Nullopt means the key is absent; an empty string means it has no value, an empty one, or one
// that is not UTF-8. The first property with the key decides, even if a later one would give text.
std::optional<std::string> txt_text(const ResolvedService& service, std::string_view key) {
  for (const auto& property : service.txt) {
    if (!equal_ignoring_ascii_case(property.key, key)) continue;
    if (!property.value) return std::string();
    std::string text(property.value->begin(), property.value->end());
    return platform::text::is_valid_utf8(text) ? text : std::string();
  }
  return std::nullopt;
}

std::optional<asio::ip::tcp::endpoint> first_service_address(const ResolvedService& service) {
  if (service.addresses.empty()) return std::nullopt;
  const auto& first = service.addresses.front();
  if (first.address.is_v4()) return asio::ip::tcp::endpoint(first.address, service.port);
  auto v6 = first.address.to_v6();
  // A link-local IPv6 address means nothing without its interface, so the index it was seen on
  // becomes the scope; without it a connection attempt would not know which link to use.
  v6.scope_id(first.interface_index);
  return asio::ip::tcp::endpoint(v6, service.port);
}

// A "name" property in the TXT record wins; the service's full name is used only without one.
std::string display_name(const ResolvedService& service) {
  if (auto name = txt_text(service, "name")) return device_map::shown_text(*name);
  // An instance name may itself hold dots: what precedes the service type is the whole of it.
  const std::string_view full = service.full_name;
  const auto type_suffix = fmt::format(".{}", kManualPairingService);
  // The size must be strictly greater, so the part before the suffix is never empty. Were the type
  // "_x._tcp.local.", the full name "My.Phone._x._tcp.local." would give "My.Phone".
  if (full.size() > type_suffix.size() && full.ends_with(type_suffix))
    return device_map::shown_text(full.substr(0, full.size() - type_suffix.size()));
  // For a name of another form, the part before the first dot; without a dot, find gives npos and
  // the whole name is kept.
  return device_map::shown_text(full.substr(0, full.find('.')));
}

// The lowered name is computed once per device and serves only for sorting; the devices keep their
// names as they are. Equal names stay in the map's order.
std::vector<DiscoveredDevice> sorted_discovered_devices(const DiscoveryMap& map) {
  std::vector<std::pair<std::string, DiscoveredDevice>> keyed;
  keyed.reserve(map.devices.size());
  for (const auto& [full_name, device] : map.devices) keyed.emplace_back(device_map::lower_case(device.name), device);
  // std::string compares as unsigned bytes, which is UTF-8 byte order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DiscoveredDevice> devices;
  devices.reserve(keyed.size());
  for (auto& item : keyed) devices.push_back(std::move(item.second));
  return devices;
}

// Without an "identifier" property there is no match. Each authTag that has a value becomes a
// candidate, passed on as raw bytes without a check for UTF-8.
bool identifier_tag_matches(const ResolvedService& service, std::string_view host_id) {
  const auto identifier = txt_text(service, "identifier");
  if (!identifier) return false;
  std::vector<std::string> candidates;
  for (const auto& property : service.txt)
    if (property.key == "authTag" && property.value)
      candidates.emplace_back(property.value->begin(), property.value->end());
  // The characters of host_id serve directly as key bytes, borrowed and not copied.
  const auto* key = reinterpret_cast<const std::uint8_t*>(host_id.data());
  return quorlet::mdns::matches_identity_tag(std::span(key, host_id.size()), *identifier, candidates);
}

// Either proof is enough: the address before the '@' in the full name, or the identity tag. A name
// without '@' is compared as a whole.
bool lockdown_device_matches(const ResolvedService& service, const quorlet::PairingFile& file) {
  const auto mac = std::string_view(service.full_name).substr(0, service.full_name.find('@'));
  return equal_ignoring_ascii_case(mac, file.wifi_mac_address) || identifier_tag_matches(service, file.host_id);
}

// Nullopt covers each way of not finding a service: the daemon did not start, browsing was
// refused, the events ended, or the deadline passed. Callers cannot tell these apart.
asio::awaitable<std::optional<asio::ip::tcp::endpoint>> find_service(std::string service_type, Matcher matcher,
                                                                     Interfaces interfaces) {
  auto daemon = platform::mdns::Daemon::start({std::move(interfaces), std::nullopt});
  if (!daemon) co_return std::nullopt;
  auto events = (*daemon)->browse(service_type);
  if (!events) co_return std::nullopt;
  // The coroutine reaches events and matcher by reference through this closure, so all three must
  // outlive it. That is why the lambda has a name and is awaited within this frame.
  auto wait = [&]() -> asio::awaitable<std::optional<asio::ip::tcp::endpoint>> {
    while (auto event = co_await events->receive()) {
      const auto* service = std::get_if<ResolvedService>(&*event);
      if (!service) continue;
      LOG_DEBUG(kLogTarget, "resolved {}", device_map::shown_text(service->full_name));
      if (!matcher(*service)) continue;
      // A match without an address does not end the search, as a later event may bring one.
      if (auto address = first_service_address(*service)) co_return address;
    }
    co_return std::nullopt;
  };
  // One deadline for the whole search, counted from the start of browsing.
  auto found = co_await platform::async::with_timeout(kSearchTimeout, wait());
  // There are two layers: the outer is empty when the deadline passed, the inner when the events
  // ended first. Both become nullopt.
  co_return found ? *found : std::nullopt;
}

asio::awaitable<std::optional<asio::ip::tcp::endpoint>> find_lockdown_device(quorlet::PairingFile file,
                                                                             Interfaces interfaces) {
  // The matcher owns the pairing file, so it stays valid for as long as the search runs.
  auto matcher = [file = std::move(file)](const ResolvedService& service) {
    return lockdown_device_matches(service, file);
  };
  co_return co_await find_service(kLockdownService, std::move(matcher), std::move(interfaces));
}

namespace {

// Each new device beyond the limit leads here, so the warning is held to one per
// kFullListWarningInterval. The steady clock keeps a change of the system time from affecting
// that.
void warn_of_full_list(DiscoveryMap& map) {
  const auto now = std::chrono::steady_clock::now();
  if (map.full_warned && now - *map.full_warned < kFullListWarningInterval) return;
  map.full_warned = now;
  LOG_WARN(kLogTarget,
           "the network announces more than {} devices that offer pairing with a code: the others are not "
           "listed",
           kMaxDiscoveredDevices);
}

}  // namespace

// Returns whether the listed devices were touched. A repeated announcement of a listed device
// counts as a change even if its data is the same.
bool update_discovery_map(DiscoveryMap& map, const platform::mdns::BrowseEvent& event) {
  if (const auto* service = std::get_if<ResolvedService>(&event)) {
    LOG_DEBUG(kLogTarget, "resolved {}", device_map::shown_text(service->full_name));
    auto address = first_service_address(*service);
    if (!address) return false;  // an entry listed earlier stays
    // Looked up before the limit is checked, so a listed device can still get a new name or
    // address when the list is full.
    auto listed = map.devices.find(service->full_name);
    if (listed != map.devices.end()) {
      listed->second = DiscoveredDevice{display_name(*service), *address};
      return true;
    }
    if (map.devices.size() >= kMaxDiscoveredDevices) {
      warn_of_full_list(map);
      // Tells the watcher to ask the daemon for the devices left out once a place is free.
      map.passed_over = true;
      return false;
    }
    map.devices.emplace(service->full_name, DiscoveredDevice{display_name(*service), *address});
    return true;
  }
  // The number of erased entries shows whether the device was listed: the removal of one that was
  // passed over is no change.
  if (const auto* removed = std::get_if<platform::mdns::ServiceRemoved>(&event))
    return map.devices.erase(removed->full_name) != 0;
  return false;
}

// Fills free places from the services the daemon already knows. With one place free and two
// unlisted services that have addresses, the first is added and the second sets passed_over again,
// so another attempt follows when the next place is free.
bool take_passed_over(DiscoveryMap& map, const std::vector<ResolvedService>& known) {
  bool taken = false;
  map.passed_over = false;
  for (const auto& service : known) {
    if (map.devices.contains(service.full_name)) continue;
    const auto address = first_service_address(service);
    if (!address) continue;
    if (map.devices.size() >= kMaxDiscoveredDevices) {
      map.passed_over = true;
      break;
    }
    map.devices.emplace(service.full_name, DiscoveredDevice{display_name(service), *address});
    taken = true;
  }
  return taken;
}

// Handles one event at a time and sorts after each change; it neither collects events nor takes in
// devices passed over.
std::optional<std::vector<DiscoveredDevice>> apply_browse_event(DiscoveryMap& map,
                                                                const platform::mdns::BrowseEvent& event) {
  if (!update_discovery_map(map, event)) return std::nullopt;
  return sorted_discovered_devices(map);
}

// Runs until the event stream ends. It gathers changes while a list is not yet due, so a burst of
// announcements costs one sort and one message instead of one for each event.
asio::awaitable<void> watch_manual_pairing_devices(frontend::Frontend frontend, Interfaces interfaces) {
  auto daemon = platform::mdns::Daemon::start({std::move(interfaces), std::nullopt});
  if (!daemon) {
    LOG_WARN(kLogTarget, "no discovery of devices on the network: the multicast-DNS service did not start: {}",
             daemon.error());
    co_return;
  }
  auto events = (*daemon)->browse(kManualPairingService);
  if (!events) {
    LOG_WARN(kLogTarget, "no discovery of devices on the network: browsing was refused: {}", events.error());
    co_return;
  }
  DiscoveryMap map;
  // Due at once, so the first change is not held back by the interval.
  auto next_list = std::chrono::steady_clock::now();
  while (auto event = co_await events->receive()) {
    if (!update_discovery_map(map, *event)) continue;
    // The list is sorted once for all the changes until it is due.
    for (;;) {
      while (auto more = events->try_receive()) update_discovery_map(map, *more);
      const auto now = std::chrono::steady_clock::now();
      // A true result of wait_for leads back to emptying the queue. The wait is always measured to
      // the same next_list, so further events do not push the due time back. The first test also
      // guarantees that the time left is positive.
      if (now >= next_list || events->is_finished() || !co_await events->wait_for(next_list - now)) break;
    }
    // A device passed over while the list was full need not announce itself again: the responder knows it.
    if (map.passed_over && map.devices.size() < kMaxDiscoveredDevices)
      take_passed_over(map, (*daemon)->resolved_services(kManualPairingService));
    frontend.send(FrontendEvent::DiscoveredDevices{sorted_discovered_devices(map)});
    // Counted from this send and not from the previous due time, so a quiet period does not let
    // several lists out in a row.
    next_list = std::chrono::steady_clock::now() + kListInterval;
  }
  // Reached when the event stream ends. The task finishes here and does not start browsing again.
  LOG_WARN(kLogTarget, "no discovery of devices on the network: the multicast-DNS service stopped");
}

// Brackets set the colons of an IPv6 address apart from the port, and a scope is added as a
// number: scope 3 gives "%3" before the closing bracket. Scope 0 means none and is left out.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
  auto v6 = address.to_v6();
  const auto scope = v6.scope_id();
  v6.scope_id(0);  // written by hand: the library would name the interface instead of giving its number
  if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
  return fmt::format("[{}%{}]:{}", v6.to_string(), scope, endpoint.port());
}

namespace {

asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_tcp(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  // redirect_error puts a failure into error instead of throwing, so it can be returned as a
  // result.
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected(DeviceError::socket(error));
  co_return quorlet::make_tcp_socket(std::move(socket));
}

}  // namespace

// A given port replaces the one in the address; the host and its IPv6 scope stay as they were.
asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_address(asio::ip::tcp::endpoint address,
                                                                           std::optional<std::uint16_t> port) {
  if (port) address.port(*port);
  LOG_DEBUG(kLogTarget, "connecting to {}", endpoint_text(address));
  // Abandoned at the deadline: the socket goes with the cancelled attempt.
  auto attempt = connect_tcp(address);
  // Handed over as the value to return at the deadline, so the caller sees a timeout as a socket
  // error, like a refused connection.
  auto timed_out = DeviceError::socket(std::make_error_code(std::errc::timed_out));
  co_return co_await platform::async::with_timeout(kConnectTimeout, std::move(attempt), std::move(timed_out));
}

// A search that finds nothing ends as device_not_found without a connection attempt. The connect
// deadline starts only after the search, so the time spent searching does not shorten it.
asio::awaitable<quorlet::Result<quorlet::DeviceSocketPtr>> connect_target(Target target) {
  asio::ip::tcp::endpoint address;
  if (auto* known = std::get_if<asio::ip::tcp::endpoint>(&target)) {
    address = *known;
  } else {
    auto found = co_await std::get<Search>(target)();
    if (!found) co_return std::unexpected(DeviceError::device_not_found());
    address = *found;
  }
  co_return co_await connect_address(address, std::nullopt);
}

}  // namespace tallowick::backend::discovery
