/*
 * Stores packets back to back in one growing buffer and keeps just the end offset of each, as a
 * packet begins where the one before it ends.
 */
#include "velmoor/outbox.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmoor {

Outbox::Outbox(Outbox&& other) noexcept
    : storage_(std::move(other.storage_)),
      capacity_(std::exchange(other.capacity_, 0)),
      ends_(std::exchange(other.ends_, {})) {}

Outbox& Outbox::operator=(Outbox&& other) noexcept {
  if (this == &other) return *this;
  storage_ = std::move(other.storage_);
  // Zero capacity makes the moved-from object allocate again instead of writing through its null
  // storage.
  capacity_ = std::exchange(other.capacity_, 0);
  ends_ = std::exchange(other.ends_, {});
  return *this;
}

void Outbox::grow(std::size_t needed) {
  const std::size_t capacity = std::max(needed, capacity_ * 2);
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  if (size() > 0) std::memcpy(grown.get(), storage_.get(), size());
  storage_ = std::move(grown);
  capacity_ = capacity;
}

void Outbox::reserve(std::size_t bytes) {
  if (size() + bytes > capacity_) grow(size() + bytes);
}

// Adding 40 and then 60 bytes gives ends 40 and 100, so packet 1 covers 40 to 99. Growth moves the
// storage and invalidates spans handed out earlier.
std::span<std::uint8_t> Outbox::add(std::size_t size) {
  const std::size_t begin = this->size();
  if (begin + size > capacity_) grow(begin + size);
  ends_.push_back(begin + size);
  return {storage_.get() + begin, size};
}

packets::ByteView Outbox::packet(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
  return {storage_.get() + begin, ends_[index] - begin};
}

}  // namespace velmoor
