/*
 * Runs each Daemon as an Avahi responder on a poll thread of its own and turns Avahi's C callbacks
 * into channel events and plain return values. Browsing a type creates a service browser; for a
 * link it reports, a resolver is started, and the answers are gathered by full name in a Browse
 * and sent on as found, resolved and removed events. Registering builds an entry group, kept by
 * full name until it is withdrawn. Callers and the poll thread share the browses, the
 * registrations and the Avahi server, so public methods reach them through State::locked, while
 * the callbacks already run under that lock.
 */
#include "platform/mdns/mdns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string_view>

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>
#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "platform/log/log.h"
#include "platform/mdns/txt.h"
#include "platform/text/printable.h"

namespace platform::mdns {

namespace {

constexpr std::string_view kLogTarget = "platform::mdns";
// Names and records in log lines come from any host on the network: one line each, with no control characters.
constexpr std::size_t kMaxLoggedText = 1024;

std::string loggable(std::string_view text) { return platform::text::printable_excerpt(text, kMaxLoggedText); }

constexpr std::size_t kDefaultServiceNameLength = 15;

// Avahi finds another responder bound to the multicast-DNS port whenever one runs on this host (the system's
// daemon, a simulator): the usual case, not a fault. Every responder started says it again for IPv4 and IPv6, as a
// warning in asterisks; the notice without them, or nothing when it is something else.
std::optional<std::string_view> other_responder_notice(std::string_view text) {
  const auto start = text.find("Detected another IPv");
  if (start == text.npos || text.find("mDNS stack running on this host") == text.npos) return std::nullopt;
  // Drops the asterisks and the warning prefix in front. The result still points into the caller's
  // text, so it must be used before that text goes away.
  text.remove_prefix(start);
  while (text.ends_with('*') || text.ends_with(' ')) text.remove_suffix(1);
  return text;
}

// Serves the whole process, not one Daemon. The notice about another responder is logged once, at
// info level, so the IPv4 message silences the IPv6 one as well.
void route_avahi_log(AvahiLogLevel level, const char* text) {
  if (const auto notice = other_responder_notice(text)) {
    static std::atomic_flag told;
    if (!told.test_and_set()) LOG_INFO(kLogTarget, "{}", *notice);
    return;
  }
  // Avahi numbers its levels from most to least severe, so this branch takes errors and warnings.
  if (level <= AVAHI_LOG_WARN) {
    LOG_WARN(kLogTarget, "{}", loggable(text));
  } else {
    LOG_DEBUG(kLogTarget, "{}", loggable(text));
  }
}

// "_x._tcp.local." -> {"_x._tcp", "local"}; none when the type has fewer than three labels.
std::optional<std::pair<std::string, std::string>> split_service_type(std::string_view type) {
  // For "_x._tcp.local." the final dot goes, the dots found are at 2 and 7, and the halves are
  // "_x._tcp" and "local". Without a domain, as in "_x._tcp", there is no second dot and the type
  // is refused.
  if (type.ends_with('.')) type.remove_suffix(1);
  const auto first = type.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = type.find('.', first + 1);
  if (second == std::string_view::npos || second + 1 >= type.size()) return std::nullopt;
  return std::pair{std::string(type.substr(0, second)), std::string(type.substr(second + 1))};
}

// Avahi hands over type and domain without a final dot. The result is the key of Browse::services,
// so the callbacks must build it in this one way to find each other's entries.
std::string full_name_of(const char* name, const char* type, const char* domain) {
  return fmt::format("{}.{}.{}.", name, type, domain);
}

std::optional<ServiceAddress> address_of(const AvahiAddress& address, AvahiIfIndex interface) {
  // Avahi uses a negative index for an unspecified interface; it becomes 0, the default of
  // interface_index.
  const auto index = static_cast<std::uint32_t>(interface < 0 ? 0 : interface);
  if (address.proto == AVAHI_PROTO_INET) {
    asio::ip::address_v4::bytes_type bytes;
    // Both sides hold the address in network byte order, so the bytes are copied without swapping.
    std::memcpy(bytes.data(), &address.data.ipv4.address, bytes.size());
    return ServiceAddress{asio::ip::address_v4(bytes), index};
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), address.data.ipv6.address, bytes.size());
    return ServiceAddress{asio::ip::address_v6(bytes), index};
  }
  return std::nullopt;
}

}  // namespace

// One browse: what each interface and protocol reported of each service, so that the addresses of a service seen
// on several links are reported together and a service is gone only when every link has withdrawn it.
struct Browse {
  // What one link knows of a service. The resolver stays alive after its first answer, so later
  // changes reach on_resolved again; the address is empty until an answer brings one.
  struct Sighting {
    AvahiSServiceResolver* resolver = nullptr;
    std::optional<ServiceAddress> address;
  };
  // Port and TXT are kept once for all links: the latest answer from any link overwrites them.
  struct Seen {
    std::map<std::pair<AvahiIfIndex, AvahiProtocol>, Sighting> sightings;
    std::uint16_t port = 0;
    std::vector<TxtProperty> txt;
  };

  AvahiServer* server = nullptr;
  std::string type;
  // Emptied when browsing fails, which destroys the sender; send does nothing from then on.
  std::optional<async::UnboundedSender<BrowseEvent>> events;
  AvahiSServiceBrowser* browser = nullptr;
  std::map<std::string, Seen> services;

  // Resolvers and browser belong to the server and call back with a pointer to this Browse, so it
  // must be destroyed before the server is freed and while the poll thread is stopped or locked
  // out.
  ~Browse() {
    for (auto& [name, seen] : services)
      for (auto& [link, sighting] : seen.sightings)
        if (sighting.resolver) avahi_s_service_resolver_free(sighting.resolver);
    if (browser) avahi_s_service_browser_free(browser);
  }

  void send(BrowseEvent event) {
    if (events) events->send(std::move(event));
  }

  static ResolvedService resolved(const std::string& full_name, const Seen& seen) {
    ResolvedService service{full_name, seen.port, {}, seen.txt};
    // Two links may report the same address, which is listed once. Equality includes the interface
    // index, so one IPv6 link-local address seen on two interfaces stays as two entries.
    for (const auto& [link, sighting] : seen.sightings)
      if (sighting.address &&
          std::find(service.addresses.begin(), service.addresses.end(), *sighting.address) == service.addresses.end())
        service.addresses.push_back(*sighting.address);
    return service;
  }

  void report(const std::string& full_name, const Seen& seen) { send(resolved(full_name, seen)); }
};

struct Daemon::State {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  // A list, because the callbacks hold pointers to their Browse and adding another must not move
  // it.
  std::list<Browse> browses;
  std::map<std::string, AvahiSEntryGroup*, std::less<>> registrations;
  std::size_t max_service_name_length = kDefaultServiceNameLength;

  // Also cleans up after a start that failed half way, hence the null checks. The thread stops
  // first so that no callback runs during the teardown; browses and groups are freed while the
  // server they belong to exists, and the poll goes last because the server uses it.
  ~State() {
    if (poll) avahi_threaded_poll_stop(poll);
    browses.clear();  // closes the channels
    for (auto& [name, group] : registrations) avahi_s_entry_group_free(group);
    if (server) avahi_server_free(server);
    if (poll) avahi_threaded_poll_free(poll);
  }

  // Runs `body` with the daemon's thread held off.
  template <class F>
  auto locked(F body) {
    // Must not be called from an Avahi callback, which runs on the poll thread with this lock
    // already held. The result of the body is built before the guard unlocks, so it may be copied
    // from shared state.
    avahi_threaded_poll_lock(poll);
    struct Unlock {
      AvahiThreadedPoll* poll;
      ~Unlock() { avahi_threaded_poll_unlock(poll); }
    } unlock{poll};
    return body();
  }
};

namespace {

void on_resolved(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* domain, const char*, const AvahiAddress* address,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
  auto& browse = *static_cast<Browse*>(context);
  const auto full_name = full_name_of(name, type, domain);
  auto found = browse.services.find(full_name);
  // An answer for a service or link no longer recorded is dropped; find is used rather than
  // operator[] so that it cannot bring the entry back.
  if (found == browse.services.end()) return;
  auto& seen = found->second;
  auto sighting = seen.sightings.find({interface, protocol});
  if (sighting == seen.sightings.end()) return;
  if (event != AVAHI_RESOLVER_FOUND) {
    // Tried and given up; a later announcement brings the service back through the browser.
    LOG_DEBUG(kLogTarget, "could not resolve {}: {}", loggable(full_name),
              avahi_strerror(avahi_server_errno(browse.server)));
    return;
  }
  // Replaces this link's address only; the report then combines it with those of the other links.
  // It is sent even when no address is known, whereas resolved_services leaves such a service out.
  sighting->second.address = address ? address_of(*address, interface) : std::nullopt;
  seen.port = port;
  seen.txt = txt_properties(txt);
  browse.report(full_name, seen);
}

void on_browsed(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
  auto& browse = *static_cast<Browse*>(context);
  // The name is read only inside the new and remove cases, as the other events do not concern a
  // single service.
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      const auto full_name = full_name_of(name, type, domain);
      // A service seen over IPv4 and IPv6 on one interface arrives here twice: it gets two
      // sightings and two resolvers but a single ServiceFound. The sighting exists before its
      // resolver, since on_resolved ignores links it cannot find.
      auto [entry, first] = browse.services.try_emplace(full_name);
      auto& sighting = entry->second.sightings[{interface, protocol}];
      if (first) browse.send(ServiceFound{full_name});
      // A repeated announcement keeps the running resolver; where creating one failed, it is tried
      // again. The resolver is asked for an address of the same protocol the service was seen on.
      if (!sighting.resolver)
        sighting.resolver = avahi_s_service_resolver_new(browse.server, interface, protocol, name, type, domain,
                                                         protocol, AvahiLookupFlags(0), on_resolved, &browse);
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      const auto full_name = full_name_of(name, type, domain);
      auto entry = browse.services.find(full_name);
      if (entry == browse.services.end()) break;
      auto sighting = entry->second.sightings.find({interface, protocol});
      if (sighting == entry->second.sightings.end()) break;
      // The resolver has to be freed before the sighting holding its only pointer is erased.
      if (sighting->second.resolver) avahi_s_service_resolver_free(sighting->second.resolver);
      entry->second.sightings.erase(sighting);
      // While another link still has the service nothing is sent; this link's address is just
      // missing from the next report.
      if (entry->second.sightings.empty()) {
        browse.services.erase(entry);
        browse.send(ServiceRemoved{browse.type, full_name});
      }
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      LOG_WARN(kLogTarget, "browsing {} failed: {}", browse.type, avahi_strerror(avahi_server_errno(browse.server)));
      // SearchStopped has to go out before the reset, which closes the channel. The Browse itself
      // stays in the list until the daemon stops.
      browse.send(SearchStopped{});
      browse.events.reset();
      break;
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
  }
}

void on_server_state(AvahiServer*, AvahiServerState state, void*) {
  if (state == AVAHI_SERVER_COLLISION) LOG_WARN(kLogTarget, "the host name is taken on the network");
}

// Probing for the name goes on after the commit has returned, so a clash found that way cannot be
// part of register_service's result and appears in the log.
void on_group_state(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void*) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION) LOG_WARN(kLogTarget, "a registered service name is taken on the network");
}

// Owns the strings and lists inside the Avahi configuration. The server takes its own copy, so
// this one may be freed when start returns.
struct Config {
  AvahiServerConfig value;
  Config() { avahi_server_config_init(&value); }
  ~Config() { avahi_server_config_free(&value); }
};

}  // namespace

Daemon::Daemon(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because State is an incomplete type in the header and unique_ptr needs the full
// type to delete it.
Daemon::~Daemon() = default;

std::expected<std::unique_ptr<Daemon>, Error> Daemon::start(const Options& options) {
  // Avahi has one log function per process, so it is set once, before the first server can log.
  static std::once_flag log_routed;
  std::call_once(log_routed, [] { avahi_set_log_function(route_avahi_log); });

  Config config;
  auto& c = config.value;
  c.publish_hinfo = 0;
  c.publish_workstation = 0;
  c.publish_domain = 0;
  c.enable_wide_area = 0;
  c.publish_addresses = options.host_name ? 1 : 0;
  if (options.host_name) {
    auto host = std::string_view(*options.host_name);
    // Avahi takes the bare label and adds the domain itself: "den.local." becomes "den". The copy
    // is made with Avahi's allocator because Avahi's configuration cleanup frees it.
    if (host.ends_with(".local.")) host.remove_suffix(7);
    avahi_free(c.host_name);
    c.host_name = avahi_strndup(host.data(), host.size());
  }
  for (const auto& name : options.interfaces)
    c.allow_interfaces = avahi_string_list_add(c.allow_interfaces, name.c_str());

  auto state = std::make_unique<State>();
  state->poll = avahi_threaded_poll_new();
  if (!state->poll) return std::unexpected(Error("out of memory"));
  int error = 0;
  // The server is created before the thread starts, so no lock is needed yet. From here on, an
  // early return leaves the cleanup to State's destructor.
  state->server = avahi_server_new(avahi_threaded_poll_get(state->poll), &c, on_server_state, nullptr, &error);
  if (!state->server) return std::unexpected(Error(avahi_strerror(error)));
  if (avahi_threaded_poll_start(state->poll) < 0) return std::unexpected(Error("could not start its thread"));
  return std::unique_ptr<Daemon>(new Daemon(std::move(state)));
}

std::expected<async::UnboundedReceiver<BrowseEvent>, Error> Daemon::browse(std::string_view service_type) {
  const auto split = split_service_type(service_type);
  if (!split) return std::unexpected(Error(fmt::format("not a service type: {}", service_type)));
  auto [sender, receiver] = async::unbounded_channel<BrowseEvent>();
  return state_->locked([&]() -> std::expected<async::UnboundedReceiver<BrowseEvent>, Error> {
    // Each call adds a Browse with its own browser and channel, even for a type already browsed.
    auto& browse = state_->browses.emplace_back();
    browse.server = state_->server;
    browse.type = std::string(service_type);
    browse.events.emplace(std::move(sender));
    // Sent before the browser exists, so it is the first event in the channel.
    browse.send(SearchStarted{});
    browse.browser =
        avahi_s_service_browser_new(state_->server, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, split->first.c_str(),
                                    split->second.c_str(), AvahiLookupFlags(0), on_browsed, &browse);
    if (!browse.browser) {
      state_->browses.pop_back();
      return std::unexpected(Error(avahi_strerror(avahi_server_errno(state_->server))));
    }
    // The receiver is a captured reference, not a local of the lambda, so it would not be moved
    // without being told to.
    return std::move(receiver);
  });
}

std::vector<ResolvedService> Daemon::resolved_services(std::string_view service_type) {
  return state_->locked([&] {
    std::vector<ResolvedService> known;
    // The type is compared as text, final dot included, so it must be spelled as it was for
    // browse. If the type is browsed twice, the first browse answers.
    const auto browse = std::find_if(state_->browses.begin(), state_->browses.end(),
                                     [&](const Browse& b) { return b.type == service_type; });
    if (browse == state_->browses.end()) return known;
    for (const auto& [full_name, seen] : browse->services) {
      auto service = Browse::resolved(full_name, seen);
      if (!service.addresses.empty()) known.push_back(std::move(service));
    }
    return known;
  });
}

void Daemon::set_max_service_name_length(std::size_t length) {
  state_->locked([&] { state_->max_service_name_length = length; });
}

std::expected<std::string, Error> Daemon::register_service(const Service& service) {
  const auto split = split_service_type(service.service_type);
  if (!split) return std::unexpected(Error(fmt::format("not a service type: {}", service.service_type)));
  // For "_x._tcp" the dot is at 2, which gives a length of 1.
  const auto name_length = split->first.find('.') - 1;  // without the leading underscore
  const auto full_name = fmt::format("{}.{}.{}.", service.instance_name, split->first, split->second);
  AvahiStringList* txt = nullptr;
  // Each pair is put at the head of the list, and Avahi writes the list from its tail, so the
  // record keeps the order of service.txt.
  for (const auto& [key, value] : service.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
  struct FreeList {
    AvahiStringList* list;
    ~FreeList() { avahi_string_list_free(list); }
  } free_txt{txt};

  return state_->locked([&]() -> std::expected<std::string, Error> {
    if (name_length > state_->max_service_name_length)
      return std::unexpected(Error(fmt::format("service name longer than {} characters: {}",
                                               state_->max_service_name_length, service.service_type)));
    // Without this check emplace would keep the old group and the new one would have no owner.
    if (state_->registrations.contains(full_name))
      return std::unexpected(Error(fmt::format("already registered: {}", full_name)));
    auto* group = avahi_s_entry_group_new(state_->server, on_group_state, nullptr);
    if (!group) return std::unexpected(Error(avahi_strerror(avahi_server_errno(state_->server))));
    // This only fills the group; the commit publishes it. The null host stands for the server's
    // own host name. If either step fails the group is freed, so no half-made registration
    // remains.
    int result = avahi_server_add_service_strlst(
        state_->server, group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), service.instance_name.c_str(),
        split->first.c_str(), split->second.c_str(), nullptr, service.port, txt);
    if (result == 0) result = avahi_s_entry_group_commit(group);
    if (result != 0) {
      avahi_s_entry_group_free(group);
      return std::unexpected(Error(avahi_strerror(result)));
    }
    state_->registrations.emplace(full_name, group);
    return full_name;
  });
}

std::expected<void, Error> Daemon::unregister_service(std::string_view full_name) {
  return state_->locked([&]() -> std::expected<void, Error> {
    auto found = state_->registrations.find(full_name);
    if (found == state_->registrations.end())
      return std::unexpected(Error(fmt::format("not registered: {}", full_name)));
    avahi_s_entry_group_free(found->second);  // sends the goodbye records
    state_->registrations.erase(found);
    return {};
  });
}

}  // namespace platform::mdns
