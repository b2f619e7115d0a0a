#include "quorlet/remote_pairing/host_info.h"

#include "platform/plist/base64.h"
#include "quorlet/crypto.h"
#include "quorlet/remote_pairing/auth_tag.h"

namespace quorlet::remote_pairing {

HostInfo HostInfo::make(std::string name, std::string model) {
  HostInfo info;
  info.name = std::move(name);
  info.model = std::move(model);
  crypto::random_bytes(info.alt_irk);
  return info;
}

std::vector<std::pair<std::string, std::string>> HostInfo::txt_properties(std::string_view identifier) const {
  return {{"name", name},
          {"identifier", std::string(identifier)},
          {"authTag", platform::plist::base64_encode(remote_pairing::auth_tag(alt_irk, identifier))},
          {"model", model},
          {"flags", "1"},
          {"ver", std::to_string(version)},
          {"minVer", "17"}};
}

}  // namespace quorlet::remote_pairing
