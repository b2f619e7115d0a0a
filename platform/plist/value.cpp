/*
 * Reads a stored integer as signed or unsigned, whichever of the two it is held as, and gives
 * nullopt when the number does not fit or another type is stored.
 */
#include "platform/plist/value.h"

#include <limits>

namespace platform::plist {

std::optional<std::int64_t> Value::as_i64() const {
  if (auto* s = std::get_if<std::int64_t>(&storage_)) return *s;
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) {
    // Compared as unsigned, so 2^63 gives nullopt, not a negative number.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (auto* u = std::get_if<std::uint64_t>(&storage_)) return *u;
  if (auto* s = std::get_if<std::int64_t>(&storage_)) {
    if (*s >= 0) return static_cast<std::uint64_t>(*s);
  }
  return std::nullopt;
}

}  // namespace platform::plist
