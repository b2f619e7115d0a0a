// What the signing request builder reads from outside: the signing service's answer text, and a build manifest
// (user-supplied) with its identities, entries and rules.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/plist/reader.h"
#include "quorlet/tss.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = quorlet::parse_tss_response(text); answer && answer->as_dict()) {
    (void)quorlet::extract_ap_img4_ticket(*answer->as_dict());
  }

  auto manifest = platform::plist::read(std::span(data, size));
  if (!manifest || !manifest->as_dict()) return 0;
  const platform::plist::Value* identities = manifest->as_dict()->find("BuildIdentities");
  if (identities == nullptr || !identities->as_array()) return 0;
  platform::plist::Dictionary parameters;
  for (const char* key : {"ApProductionMode", "ApSecurityMode", "ApSupportsImg4"}) parameters.insert(key, true);
  // The lookup a mount makes, once: it walks the identities, so one per identity would take the square of them.
  const platform::plist::Value* first = identities->as_array()->empty() ? nullptr : &identities->as_array()->front();
  const platform::plist::Dictionary* first_dict = first ? first->as_dict() : nullptr;
  const auto board = quorlet::parse_manifest_u64(first_dict ? first_dict->find("ApBoardID") : nullptr);
  const auto chip = quorlet::parse_manifest_u64(first_dict ? first_dict->find("ApChipID") : nullptr);
  (void)quorlet::select_build_identity(*manifest->as_dict(), board.value_or(0), chip.value_or(0));
  for (const platform::plist::Value& element : *identities->as_array()) {
    const platform::plist::Dictionary* identity = element.as_dict();
    if (!identity) continue;
    quorlet::TssRequest request;
    (void)request.add_manifest_entries(*identity, parameters, quorlet::restore_request_rules(*identity));
  }
  return 0;
}
