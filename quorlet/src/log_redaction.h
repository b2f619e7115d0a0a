// Keys whose values never reach a log line: they hold secrets (private keys, the escrow bag, whole pair records).
// The readable property-list text shows their values as "<redacted>", at any depth.
#pragma once

#include <string_view>

namespace quorlet {

bool is_secret_key(std::string_view key);

}  // namespace quorlet
