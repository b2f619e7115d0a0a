// How this computer presents itself as a pairing responder and in its multicast-DNS advertisement.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlet::remote_pairing {

struct HostInfo {
  std::string name = "quorlet-rs";
  std::string model = "Mac17,7";
  std::string udid;
  std::string identifier;
  std::array<std::uint8_t, 16> alt_irk{};  // this host's identity-resolving key
  std::uint8_t version = 26;               // wire protocol version announced as responder

  // The given name and model with a fresh random identity-resolving key; every other field as default.
  static HostInfo make(std::string name, std::string model);

  // The TXT properties of this computer's pairable-host advertisement: "name", "identifier", "authTag" (keyed by
  // this host's alt_irk), "model", "flags", "ver", "minVer".
  std::vector<std::pair<std::string, std::string>> txt_properties(std::string_view identifier) const;
};

}  // namespace quorlet::remote_pairing
