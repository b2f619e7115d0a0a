// TXT records of services found by multicast DNS, as a device on the network announces them: the record's
// strings into properties, and every reading of them (the display name, identity tags, authentication tags, the
// discovery list). The properties written back as a record read back the same; texts taken from them are UTF-8;
// and a record that carries the right identity tag for its identifier matches whatever else it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <avahi-common/strlst.h>

#include "backend/discovery.h"
#include "backend/wireless/route.h"
#include "platform/mdns/txt.h"
#include "platform/plist/base64.h"
#include "platform/text/utf8.h"
#include "quorlet/mdns.h"

using platform::mdns::ResolvedService;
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

bool same(const std::vector<TxtProperty>& a, const std::vector<TxtProperty>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.key == y.key && x.value == y.value;
         });
}

}  // namespace

// Input: one byte for the length of the instance name, the name, then the TXT record's data.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t name_length = std::min<std::size_t>(data[0], size - 1);
  const std::string instance(reinterpret_cast<const char*>(data + 1), name_length);
  const auto properties = parse_record({data + 1 + name_length, size - 1 - name_length});
  if (!properties) return 0;
  if (!properties->empty()) {
    const auto again = parse_record(record_of(*properties));
    if (!again || !same(*again, *properties)) std::abort();
  }

  ResolvedService service{instance + "." + discovery::kManualPairingService,
                          62078,
                          {{asio::ip::make_address("127.0.0.1"), 1}},
                          *properties};
  for (const char* key : {"name", "identifier", "authTag", "model"}) {
    if (auto text = discovery::txt_text(service, key); text && !platform::text::is_valid_utf8(*text)) std::abort();
  }
  (void)discovery::display_name(service);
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
  (void)discovery::apply_browse_event(map, service);
  (void)discovery::apply_browse_event(
      map, platform::mdns::ServiceRemoved{discovery::kManualPairingService, service.full_name});
  return 0;
}
