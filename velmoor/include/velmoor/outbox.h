// The packets a stack has to write, back to back in one buffer as its transport carries them: each is built in
// place and the writer writes them as they lie, with no copy to join them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "velmoor/packets/wire.h"

namespace velmoor {

class Outbox {
 public:
  // The packets in order, each as its bytes.
  class Iterator {
   public:
    Iterator(const Outbox& outbox, std::size_t index) : outbox_(&outbox), index_(index) {}
    packets::ByteView operator*() const { return outbox_->packet(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const Outbox* outbox_;
    std::size_t index_;
  };

  Outbox() = default;
  // A moved-from outbox is empty, with no room.
  Outbox(Outbox&& other) noexcept;
  Outbox& operator=(Outbox&& other) noexcept;

  // Appends a packet of `size` bytes, which the caller fills, and returns them.
  std::span<std::uint8_t> add(std::size_t size);
  // Makes room for `bytes` more bytes of packets at once, so that adding them moves none already in: a round built
  // into room made beforehand is written once, not copied each time its buffer doubles.
  void reserve(std::size_t bytes);
  void pop_back() { ends_.pop_back(); }
  // Keeps the first `count` packets.
  void keep_first(std::size_t count) { ends_.resize(count); }
  // Forgets every packet and keeps the buffer, so that a reused outbox allocates nothing.
  void clear() { ends_.clear(); }

  bool empty() const { return ends_.empty(); }
  std::size_t packet_count() const { return ends_.size(); }
  packets::ByteView packet(std::size_t index) const;
  packets::ByteView back() const { return packet(ends_.size() - 1); }
  // Every packet, back to back.
  packets::ByteView bytes() const { return {storage_.get(), size()}; }
  std::size_t size() const { return ends_.empty() ? 0 : ends_.back(); }

  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, ends_.size()}; }

 private:
  // Moves the packets into a buffer of at least `needed` bytes, at least twice the one before.
  void grow(std::size_t needed);

  // Not zeroed when made: every byte of a packet is written by whoever adds it.
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::vector<std::size_t> ends_;  // where each packet ends
};

}  // namespace velmoor
