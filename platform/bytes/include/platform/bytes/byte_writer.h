// Big- and little-endian stores. The width is always named by the caller (`append_be<std::uint16_t>(out, port)`),
// so a wider value cannot silently set the width of a field.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace platform::bytes {

// Appends the low `width` bytes (at most 8) of `value`, most significant first.
inline void append_be_width(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Appends the low `width` bytes (at most 8) of `value`, least significant first.
inline void append_le_width(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <std::unsigned_integral T>
void append_be(std::vector<std::uint8_t>& out, std::type_identity_t<T> value) {
  append_be_width(out, value, sizeof(T));
}

template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& out, std::type_identity_t<T> value) {
  append_le_width(out, value, sizeof(T));
}

// Overwrites the field at `at` of a buffer this program built; a field that does not fit is a broken invariant and
// throws std::out_of_range instead of writing past the buffer.
template <std::unsigned_integral T>
constexpr void store_be(std::span<std::uint8_t> bytes, std::size_t at, std::type_identity_t<T> value) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) throw std::out_of_range("store past the end of a buffer");
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <std::unsigned_integral T>
constexpr void store_le(std::span<std::uint8_t> bytes, std::size_t at, std::type_identity_t<T> value) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) throw std::out_of_range("store past the end of a buffer");
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace platform::bytes
