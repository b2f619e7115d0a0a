// Bytes a device sent, in the debug form of the value that holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorlet {

// A device may send megabytes, five characters each as a list of numbers: the debug form lists this many of the
// first bytes and the count, as the readable property-list text does for data.
inline constexpr std::size_t kShownBytes = 64;

// "[1, 2, 3]", or for more than kShownBytes "[1, 2, ..., 64, ...] (N bytes)".
std::string byte_list(std::span<const std::uint8_t> bytes);

}  // namespace quorlet
