/*
 * Formats bytes as decimal text whose length stays bounded for large input.
 */
#include "byte_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorlet {

std::string byte_list(std::span<const std::uint8_t> bytes) {
  // Exactly 64 bytes still print whole; empty input gives "[]".
  if (bytes.size() <= kShownBytes) return fmt::format("[{}]", fmt::join(bytes, ", "));
  return fmt::format("[{}, ...] ({} bytes)", fmt::join(bytes.first(kShownBytes), ", "), bytes.size());
}

}  // namespace quorlet
