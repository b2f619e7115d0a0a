#include "log_redaction.h"

#include <array>
#include <string_view>

namespace quorlet {
namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"EscrowBag", "HostPrivateKey", "RootPrivateKey",
                                                         "PairRecordData"};

bool is_secret(std::string_view key) {
  for (std::string_view secret : kSecretKeys)
    if (key == secret) return true;
  return false;
}

}  // namespace

platform::plist::Dictionary redacted_for_log(const platform::plist::Dictionary& dictionary) {
  platform::plist::Dictionary out;
  for (const auto& [key, value] : dictionary)
    out.insert(key, is_secret(key) ? platform::plist::Value("<redacted>") : redacted_for_log(value));
  return out;
}

platform::plist::Value redacted_for_log(const platform::plist::Value& value) {
  if (const auto* dict = value.as_dict()) return redacted_for_log(*dict);
  if (const auto* array = value.as_array()) {
    platform::plist::Array out;
    out.reserve(array->size());
    for (const auto& item : *array) out.push_back(redacted_for_log(item));
    return out;
  }
  return value;
}

}  // namespace quorlet
