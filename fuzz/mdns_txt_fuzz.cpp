// Services found by multicast DNS, as a device on the network announces them: the TXT record's strings into
// properties, and every reading of them (the display name, identity tags, authentication tags, the discovery
// list), with the IPv4 and IPv6 addresses announced and the interfaces they were seen on. The properties written
// back as a record read back the same; texts taken from them are UTF-8; the name shown is bounded and fit to show;
// a record that carries the right identity tag for its identifier matches whatever else it holds; the device listed
// is reached at the first address (an IPv6 one on the interface it was seen on), and that endpoint written as text
// reads back the same.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <avahi-common/strlst.h>
#include <asio/ip/address_v6.hpp>

#include "backend/device_map.h"
#include "backend/discovery.h"
#include "backend/wireless/route.h"
#include "fit_to_show.h"
#include "platform/mdns/txt.h"
#include "platform/plist/base64.h"
#include "platform/text/utf8.h"
#include "quorlet/mdns/identity_tag.h"

using platform::mdns::ResolvedService;
using platform::mdns::ServiceAddress;
using platform::mdns::TxtProperty;
namespace discovery = tallowick::backend::discovery;

namespace {

constexpr std::string_view kHostId = "5B0E8A4C-2F1D-4E3B-9A6C-7D8E9F0A1B2C";

struct StringList {
  AvahiStringList* list = nullptr;
  ~StringList() { avahi_string_list_free(list); }
};

std::optional<std::vector<TxtProperty>> parse_record(std::span<const std::uint8_t> rdata) {
  StringList parsed;
  if (avahi_string_list_parse(rdata.data(), rdata.size(), &parsed.list) != 0) return std::nullopt;
  return platform::mdns::txt_properties(parsed.list);
}

std::vector<std::uint8_t> record_of(const std::vector<TxtProperty>& properties) {
  StringList built;
  for (const auto& property : properties) {
    std::string text = property.key;
    if (property.value) text += "=" + std::string(property.value->begin(), property.value->end());
    built.list =
        avahi_string_list_add_arbitrary(built.list, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  std::vector<std::uint8_t> rdata(avahi_string_list_serialize(built.list, nullptr, 0));
  avahi_string_list_serialize(built.list, rdata.data(), rdata.size());
  return rdata;
}

// Up to three addresses: a byte for how many, then each as a byte whose bit 0 makes it IPv6, its 4 or 16 bytes
// and a byte for the interface it was seen on.
std::vector<ServiceAddress> take_addresses(std::span<const std::uint8_t>& input) {
  std::vector<ServiceAddress> addresses;
  if (input.empty()) return addresses;
  const std::size_t count = input[0] % 4;
  input = input.subspan(1);
  while (addresses.size() < count && !input.empty()) {
    const bool v6 = (input[0] & 1) != 0;
    const std::size_t length = v6 ? 16 : 4;
    if (input.size() < 2 + length) break;
    const auto bytes = input.subspan(1, length);
    asio::ip::address address;
    if (v6) {
      asio::ip::address_v6::bytes_type raw;
      std::copy(bytes.begin(), bytes.end(), raw.begin());
      address = asio::ip::address_v6(raw);
    } else {
      asio::ip::address_v4::bytes_type raw;
      std::copy(bytes.begin(), bytes.end(), raw.begin());
      address = asio::ip::address_v4(raw);
    }
    addresses.push_back({address, input[1 + length]});
    input = input.subspan(2 + length);
  }
  return addresses;
}

// "1.2.3.4:62078" or "[fe80::1%12]:62078" read back.
std::optional<asio::ip::tcp::endpoint> endpoint_of(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint16_t port = 0;
  const auto port_text = text.substr(colon + 1);
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec != std::errc())
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::error_code error;
  if (!host.starts_with('[')) {
    const auto v4 = asio::ip::make_address_v4(std::string(host), error);
    if (error) return std::nullopt;
    return asio::ip::tcp::endpoint(v4, port);
  }
  if (!host.ends_with(']')) return std::nullopt;
  host = host.substr(1, host.size() - 2);
  unsigned long scope = 0;
  if (const auto percent = host.find('%'); percent != std::string_view::npos) {
    const auto scope_text = host.substr(percent + 1);
    if (std::from_chars(scope_text.data(), scope_text.data() + scope_text.size(), scope).ec != std::errc())
      return std::nullopt;
    host = host.substr(0, percent);
  }
  auto v6 = asio::ip::make_address_v6(std::string(host), error);
  if (error) return std::nullopt;
  v6.scope_id(scope);
  return asio::ip::tcp::endpoint(v6, port);
}

bool same(const std::vector<TxtProperty>& a, const std::vector<TxtProperty>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.key == y.key && x.value == y.value;
         });
}

}  // namespace

// Input: one byte for the length of the instance name, the name, the addresses (take_addresses), then the TXT
// record's data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t name_length = std::min<std::size_t>(data[0], size - 1);
  const std::string instance(reinterpret_cast<const char*>(data + 1), name_length);
  std::span<const std::uint8_t> rest(data + 1 + name_length, size - 1 - name_length);
  auto addresses = take_addresses(rest);
  const auto properties = parse_record(rest);
  if (!properties) return 0;
  if (!properties->empty()) {
    const auto again = parse_record(record_of(*properties));
    if (!again || !same(*again, *properties)) std::abort();
  }

  ResolvedService service{instance + "." + discovery::kManualPairingService, 62078, std::move(addresses), *properties};
  const auto endpoint = discovery::first_service_address(service);
  if (endpoint.has_value() == service.addresses.empty()) std::abort();
  if (endpoint) {
    const ServiceAddress& first = service.addresses.front();
    const auto scope = first.address.is_v6() ? first.interface_index : 0;
    const auto reached = endpoint->address();
    if (endpoint->port() != service.port || reached.is_v6() != first.address.is_v6() ||
        (first.address.is_v4() && reached != first.address) ||
        (first.address.is_v6() &&
         (reached.to_v6().to_bytes() != first.address.to_v6().to_bytes() || reached.to_v6().scope_id() != scope)))
      std::abort();
    if (endpoint_of(discovery::endpoint_text(*endpoint)) != endpoint) std::abort();
  }
  for (const char* key : {"name", "identifier", "authTag", "model"}) {
    if (auto text = discovery::txt_text(service, key); text && !platform::text::is_valid_utf8(*text)) std::abort();
  }
  // The name shown is bounded and fit to show, and is the device's own when that already was.
  const std::string shown = discovery::display_name(service);
  constexpr std::size_t kShown = tallowick::backend::device_map::kMaxShownText;
  if (shown.size() > kShown + 3 || !fit_to_show(shown)) std::abort();
  if (const auto name = discovery::txt_text(service, "name");
      name && name->size() <= kShown && fit_to_show(*name) && shown != *name)
    std::abort();
  const auto* key = reinterpret_cast<const std::uint8_t*>(kHostId.data());
  (void)discovery::identifier_tag_matches(service, kHostId);
  (void)tallowick::backend::wireless::paired_device_matches(service, std::span(key, 16));
  quorlet::PairingFile file;
  file.host_id = std::string(kHostId);
  file.wifi_mac_address = "aa:bb:cc:dd:ee:ff";
  (void)discovery::lockdown_device_matches(service, file);
  for (const auto& property : *properties) {
    if (property.key != "authTag" || !property.value) continue;
    if (auto tag = quorlet::mdns::decode_tag_value(
            {reinterpret_cast<const char*>(property.value->data()), property.value->size()})) {
      if (quorlet::mdns::decode_tag_value(platform::plist::base64_encode(*tag)) != tag) std::abort();
    }
  }

  if (const auto identifier = discovery::txt_text(service, "identifier")) {
    const auto tag = quorlet::mdns::identity_tag(std::span(key, kHostId.size()), *identifier);
    const std::string text = platform::plist::base64_encode(tag);
    service.txt.push_back({"authTag", std::vector<std::uint8_t>(text.begin(), text.end())});
    if (!discovery::identifier_tag_matches(service, kHostId)) std::abort();
  }

  discovery::DiscoveryMap map;
  const auto listed = discovery::apply_browse_event(map, service);
  if (listed.has_value() != endpoint.has_value() || (listed && (listed->size() != 1 || (*listed)[0].addr != *endpoint)))
    std::abort();
  (void)discovery::apply_browse_event(
      map, platform::mdns::ServiceRemoved{discovery::kManualPairingService, service.full_name});
  return 0;
}
