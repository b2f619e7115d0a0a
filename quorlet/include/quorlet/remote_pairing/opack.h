// OPACK, the compact typed byte format of the identity dictionaries exchanged in pair-setup.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace quorlet::remote_pairing {

// Containers deeper than this are refused by the decoder: the format bounds nothing and the input is a peer's.
inline constexpr std::size_t kOpackMaxDepth = 32;

// Dictionary keys keep their insertion order. Negative integers are written as 0; dates and UIDs have no OPACK
// form and are a broken caller (std::invalid_argument).
std::vector<std::uint8_t> opack_encode(const platform::plist::Value& value);

// Exactly one value; the error is the whole text ("unexpected EOF while reading OPACK tag", ...).
std::expected<platform::plist::Value, std::string> opack_decode(std::span<const std::uint8_t> bytes);

}  // namespace quorlet::remote_pairing
