// The multicast-DNS service: instances of Avahi's embeddable responder, each on a thread of its own, whose browse
// events arrive through channels and which register services with TXT properties.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "platform/async/channel.h"

namespace platform::mdns {

struct ServiceAddress {
  asio::ip::address address;
  std::uint32_t interface_index = 0;  // where the address was seen; IPv6 link-local addresses need it

  bool operator==(const ServiceAddress&) const = default;
};

struct TxtProperty {
  std::string key;
  std::optional<std::vector<std::uint8_t>> value;  // none for a bare key
};

struct ResolvedService {
  std::string full_name;  // instance name, ".", service type ("Den._x._tcp.local.")
  std::uint16_t port = 0;
  std::vector<ServiceAddress> addresses;  // every address seen so far, in no defined order
  std::vector<TxtProperty> txt;           // in the order the record carries them
};

struct SearchStarted {};
struct ServiceFound {
  std::string full_name;
};
struct ServiceRemoved {
  std::string service_type;
  std::string full_name;
};
struct SearchStopped {};

using BrowseEvent = std::variant<SearchStarted, ServiceFound, ResolvedService, ServiceRemoved, SearchStopped>;

struct Service {
  std::string instance_name;
  std::string service_type;  // "_x._tcp.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // written in this order
};

struct Options {
  std::vector<std::string> interfaces;   // names of the interfaces to use; empty for all of them
  std::optional<std::string> host_name;  // "host.local.": announce this machine's addresses under it
};

using Error = std::string;

// One responder. Destroying it stops its thread, withdraws what it registered and closes its browse channels.
class Daemon {
 public:
  static std::expected<std::unique_ptr<Daemon>, Error> start(const Options& options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Events for one service type ("_x._tcp.local."); the channel closes when the daemon stops.
  std::expected<async::UnboundedReceiver<BrowseEvent>, Error> browse(std::string_view service_type);

  // What the browse of the type holds now: each service resolved on some link and not withdrawn from all of them,
  // with the addresses seen so far, by full name; empty when the type is not browsed. For one who passed over
  // services when they came and has room for them now.
  std::vector<ResolvedService> resolved_services(std::string_view service_type);

  // Service names (the first label of the type, without its underscore) may be this long; 15 at start.
  void set_max_service_name_length(std::size_t length);

  // Registers and announces the service; its full name is what unregister takes.
  std::expected<std::string, Error> register_service(const Service& service);
  // Withdraws the service, telling the network it is gone.
  std::expected<void, Error> unregister_service(std::string_view full_name);

 private:
  struct State;
  explicit Daemon(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::mdns
