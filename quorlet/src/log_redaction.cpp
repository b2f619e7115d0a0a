/*
 * Tests a property-list key against a fixed list by exact, case-sensitive comparison; a key
 * outside the list counts as not secret.
 */
#include "log_redaction.h"

#include <algorithm>
#include <array>

namespace quorlet {
namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"EscrowBag", "HostPrivateKey", "RootPrivateKey",
                                                         "PairRecordData"};

}  // namespace

bool is_secret_key(std::string_view key) { return std::ranges::find(kSecretKeys, key) != kSecretKeys.end(); }

}  // namespace quorlet
