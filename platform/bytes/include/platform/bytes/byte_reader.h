// Big- and little-endian loads from peer bytes. Every load is checked: one that runs past the end of the bytes gives
// nullopt, never a read outside them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::bytes {

using ByteView = std::span<const std::uint8_t>;

// The unsigned integer of `width` bytes (at most 8) at `at`, most significant byte first.
constexpr std::optional<std::uint64_t> load_be_width(ByteView bytes, std::size_t at, std::size_t width) {
  if (width > 8 || at > bytes.size() || bytes.size() - at < width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

// The unsigned integer of `width` bytes (at most 8) at `at`, least significant byte first.
constexpr std::optional<std::uint64_t> load_le_width(ByteView bytes, std::size_t at, std::size_t width) {
  if (width > 8 || at > bytes.size() || bytes.size() - at < width) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

template <std::unsigned_integral T>
constexpr std::optional<T> load_be(ByteView bytes, std::size_t at) {
  const auto value = load_be_width(bytes, at, sizeof(T));
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

template <std::unsigned_integral T>
constexpr std::optional<T> load_le(ByteView bytes, std::size_t at) {
  const auto value = load_le_width(bytes, at, sizeof(T));
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

// A field at a fixed offset of bytes of a fixed size, checked when compiled: `load_be<std::uint32_t, 4>(header)`.
template <std::unsigned_integral T, std::size_t At, std::size_t N>
  requires(N != std::dynamic_extent && At <= N && sizeof(T) <= N - At)
constexpr T load_be(std::span<const std::uint8_t, N> bytes) { return *load_be<T>(ByteView(bytes), At); }

template <std::unsigned_integral T, std::size_t At, std::size_t N>
  requires(N != std::dynamic_extent && At <= N && sizeof(T) <= N - At)
constexpr T load_le(std::span<const std::uint8_t, N> bytes) { return *load_le<T>(ByteView(bytes), At); }

// Reads fields one after another. A read that does not fit in what is left gives nullopt and consumes nothing.
class ByteReader {
 public:
  constexpr explicit ByteReader(ByteView bytes) : bytes_(bytes) {}

  constexpr std::size_t position() const { return position_; }
  constexpr std::size_t remaining() const { return bytes_.size() - position_; }
  constexpr bool empty() const { return remaining() == 0; }
  // What has not been read yet.
  constexpr ByteView rest() const { return bytes_.subspan(position_); }

  template <std::unsigned_integral T>
  constexpr std::optional<T> be() {
    return advance_by(load_be<T>(bytes_, position_), sizeof(T));
  }
  template <std::unsigned_integral T>
  constexpr std::optional<T> le() {
    return advance_by(load_le<T>(bytes_, position_), sizeof(T));
  }
  constexpr std::optional<std::uint64_t> be_width(std::size_t width) {
    return advance_by(load_be_width(bytes_, position_, width), width);
  }

  // The next `count` bytes.
  constexpr std::optional<ByteView> take(std::size_t count) {
    if (remaining() < count) return std::nullopt;
    const ByteView taken = bytes_.subspan(position_, count);
    position_ += count;
    return taken;
  }
  // False, consuming nothing, when fewer than `count` bytes are left.
  constexpr bool skip(std::size_t count) { return take(count).has_value(); }

 private:
  template <class T>
  constexpr std::optional<T> advance_by(std::optional<T> value, std::size_t width) {
    if (value) position_ += width;
    return value;
  }

  ByteView bytes_;
  std::size_t position_ = 0;
};

}  // namespace platform::bytes
