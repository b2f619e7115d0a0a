// The personalisation request to the vendor's signing service (TSS) and the ticket in its answer.
//
// The request is an ordered property-list dictionary built from the device's personalisation identifiers and
// nonce and from the build identity of the disk image's build manifest that matches the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/plist/value.h"
#include "quorlet/error.h"

namespace quorlet {

// The vendor's signing service: the origin requests go to unless the caller names another.
inline constexpr std::string_view kDefaultTssOrigin = "http://gs.apple.com";
// Fixed by the service; appended to the origin.
inline constexpr std::string_view kTssPath = "/TSS/controller?action=2";

class TssRequest {
 public:
  // "@HostPlatformInfo", "@VersionInfo" and a fresh upper-case "@UUID".
  TssRequest();

  // Copies every identifier whose key begins "Ap," in the identifiers' order.
  void add_ap_identifiers(const platform::plist::Dictionary& identifiers);
  void set_ap_img4_ticket(bool value);
  void set_bb_ticket(bool value);
  void add_device_identifiers(std::uint64_t board_id, std::uint64_t chip_id, std::uint64_t ecid,
                              platform::plist::Data ap_nonce, platform::plist::Data sep_nonce);
  // One entry per trusted manifest entry of the identity, less its "Info", rewritten by the rules.
  Result<void> add_manifest_entries(const platform::plist::Dictionary& identity,
                                    const platform::plist::Dictionary& parameters, const platform::plist::Array& rules);

  // POSTs the request to the service at `origin` (see tss_url) and returns the property list it signed.
  asio::awaitable<Result<platform::plist::Value>> send(std::string origin) const;

  const platform::plist::Dictionary& body() const { return body_; }

 private:
  platform::plist::Dictionary body_;
};

// A build-manifest number: hexadecimal text (any number of leading "0x") or a non-negative integer.
std::optional<std::uint64_t> parse_manifest_u64(const platform::plist::Value* value);

// The first build identity whose ApBoardID and ApChipID match.
Result<platform::plist::Dictionary> select_build_identity(const platform::plist::Dictionary& build_manifest,
                                                          std::uint64_t board_id, std::uint64_t chip_id);

// The identity's "Manifest" → "LoadableTrustCache" → "Info" → "RestoreRequestRules", or an empty list.
platform::plist::Array restore_request_rules(const platform::plist::Dictionary& identity);

// Applies every rule whose conditions hold for the parameters to the entry.
void apply_restore_request_rules(platform::plist::Dictionary& entry, const platform::plist::Dictionary& parameters,
                                 const platform::plist::Array& rules);

Result<platform::plist::Data> extract_ap_img4_ticket(const platform::plist::Dictionary& reply);

// The full URL requests go to: `origin` ("http://host[:port]" or https, no path; a trailing "/" is dropped)
// followed by the fixed path.
Result<std::string> tss_url(std::string_view origin);

// Reads the service's answer text ("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>").
Result<platform::plist::Value> parse_tss_response(std::string_view text);

}  // namespace quorlet
