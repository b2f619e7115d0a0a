// OPACK, the compact typed byte format of the identity dictionaries exchanged in pair-setup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace quorlet::remote_pairing {

// Containers deeper than this are refused by the decoder: the format bounds nothing and the input is a peer's.
inline constexpr std::size_t kOpackMaxDepth = 32;

// What one decode may allocate, counted before each allocation: kOpackDecodedBytesPerByte bytes per byte of the
// input plus kOpackDecodedBytesFloor, never more than kOpackMaxDecodedBytes. Items of one byte each decode to a value
// of their own, so a payload of many small items is refused rather than decoded to sixty times its size; a list of
// small dictionaries is counted at about eleven bytes per byte (short keys are counted as if on the heap), so the
// budget leaves room for that.
inline constexpr std::size_t kOpackDecodedBytesPerByte = 16;
inline constexpr std::size_t kOpackDecodedBytesFloor = std::size_t{16} << 20;
inline constexpr std::size_t kOpackMaxDecodedBytes = std::size_t{512} << 20;

// Dictionary keys keep their insertion order. Negative integers are written as 0; dates and UIDs have no OPACK
// form and are a broken caller (std::invalid_argument).
std::vector<std::uint8_t> opack_encode(const platform::plist::Value& value);

// Exactly one value; the error is the whole text ("unexpected EOF while reading OPACK tag", ...), also for a payload
// that would take more memory than the budget above allows.
std::expected<platform::plist::Value, std::string> opack_decode(std::span<const std::uint8_t> bytes);

}  // namespace quorlet::remote_pairing
