// An insertion-ordered map from text keys, for the dictionaries of the value models that hold peer input.
//
// Iteration follows insertion order; inserting a key that is present replaces its value and keeps its first
// position. Large maps keep an index from key to position, so building one from a document of millions of keys
// takes time linear in its size; small ones are searched directly. The index is one flat table of positions and
// hashes (open addressing, at most three quarters full): no allocation and no copy of the key per entry, so a
// decoder's work per entry stays small. It lives behind a pointer, so a map costs little inside every value of a tree
// even when most values are not maps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/huge_pages.h"
#include "platform/core/siphash.h"

namespace platform::plist {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // From this many entries on, lookups go through the index.
  static constexpr std::size_t kIndexedSize = 32;
  // What a decoder counts for one entry beyond the allocations of its key text and its value: the entry itself
  // and 64 bytes for its share of the index. The index takes at most 24 (three 8-byte slots per entry when
  // reserved); the margin keeps the decoders' budgets refusing what they refused with an index of nodes.
  static constexpr std::size_t entry_cost() { return sizeof(Entry) + sizeof(std::string) + 4 * sizeof(void*); }

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) insert(key, value);
  }
  OrderedMap(const OrderedMap& other)
      : entries_(other.entries_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) *this = OrderedMap(other);
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  // A key's hash under the index's keyed hash. A decoder that knows its next keys can hash them ahead and have
  // their slots fetched (`prefetch`) while it decodes what comes before them, so that a large dictionary does not
  // wait for one cache miss per key.
  class KeyHash {
   public:
    explicit KeyHash(std::string_view key) : value_(hash(key)) {}

   private:
    friend OrderedMap;
    std::uint32_t value_;
  };

  const V* find(std::string_view key) const {
    if (index_) {
      const std::size_t at = index_->position(entries_, key, hash(key));
      return at == kAbsent ? nullptr : &entries_[at].second;
    }
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
  }
  V* find(std::string_view key) { return const_cast<V*>(std::as_const(*this).find(key)); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  void insert(std::string key, V value) {
    if (V* added = try_add(std::move(key))) {
      *added = std::move(value);
      return;
    }
    *find(key) = std::move(value);
  }

  // Adds `key` with a default value unless it is present, with one lookup: the new value to fill in, or nullptr
  // (and `key` left as it was) when the key is present. `h` is the key's own hash.
  V* try_add(std::string&& key, KeyHash h) {
    if (!index_ && entries_.size() + 1 >= kIndexedSize) build_index(entries_.size() + 1);
    if (!index_) return find(key) ? nullptr : append(std::move(key));
    return index_->add_new(entries_, key, h.value_) ? append(std::move(key)) : nullptr;
  }
  // A small map is searched without hashing.
  V* try_add(std::string&& key) {
    if (!index_ && entries_.size() + 1 < kIndexedSize) return find(key) ? nullptr : append(std::move(key));
    const KeyHash h(key);
    return try_add(std::move(key), h);
  }

  // Starts fetching the index slots where a key of hash `h` goes. Inlined by force: as calls, the compiler takes
  // a prefetch for a function without effects and drops it.
  [[gnu::always_inline]] void prefetch(KeyHash h) const {
    if (index_) index_->prefetch(h.value_);
  }

  bool erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    index_.reset();
    if (entries_.size() >= kIndexedSize) build_index(entries_.size());
    return true;
  }

  // Room for n entries, so that decoders can hold what they counted to exactly what they take; a large room, which
  // they fill right after, on huge pages.
  void reserve(std::size_t n) {
    entries_.reserve(n);
    core::advise_huge_pages(entries_);
    if (n < kIndexedSize) return;
    if (!index_) build_index(n);
    else index_->grow_for(n);
  }

  // The entries in their order, taken out of the map, which is left empty: for a consumer that takes keys and
  // values over instead of copying them.
  std::vector<Entry> release() && {
    index_.reset();
    return std::exchange(entries_, {});
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  static constexpr std::size_t kAbsent = ~std::size_t{0};

  // Keyed, so a peer cannot choose keys that share their slots.
  static std::uint32_t hash(std::string_view key) { return static_cast<std::uint32_t>(core::table_hash(key)); }

  // Slots of position + 1 (0 when empty) and the key's hash, a power of two of them, at most three quarters in
  // use: a probe runs over a few neighbouring slots, and compares keys only where the hashes agree.
  class Index {
   public:
    struct Slot {
      std::uint32_t position = 0;
      std::uint32_t hash = 0;
    };

    // The probe for a key: the slot holding it, or the empty slot where it would go.
    std::size_t probe(const std::vector<Entry>& entries, std::string_view key, std::uint32_t h) const {
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.position == 0 || (slot.hash == h && entries[slot.position - 1].first == key)) return i;
      }
    }

    std::size_t position(const std::vector<Entry>& entries, std::string_view key, std::uint32_t h) const {
      const Slot& slot = slots_[probe(entries, key, h)];
      return slot.position == 0 ? kAbsent : slot.position - 1;
    }

    // Indexes `key` as the entry after the last unless it is indexed already; false then.
    bool add_new(const std::vector<Entry>& entries, std::string_view key, std::uint32_t h) {
      std::size_t i = probe(entries, key, h);
      if (slots_[i].position != 0) return false;
      if (4 * (entries.size() + 1) > 3 * slots_.size()) {
        grow_for(entries.size() + 1);
        i = probe(entries, key, h);
      }
      slots_[i] = {static_cast<std::uint32_t>(entries.size() + 1), h};
      return true;
    }

    void add(std::size_t position, std::uint32_t h) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = h & mask;
      while (slots_[i].position != 0) i = (i + 1) & mask;
      slots_[i] = {static_cast<std::uint32_t>(position + 1), h};
    }

    [[gnu::always_inline]] void prefetch(std::uint32_t h) const {
      __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
    }

    // Enough slots for n entries at most three quarters full; the slots in use move over by their hashes alone.
    void grow_for(std::size_t n) {
      if (4 * n <= 3 * slots_.size()) return;
      std::size_t size = 64;
      while (3 * size < 4 * n) size *= 2;
      // Advised before the slots are first written, so that a large table is faulted in huge pages.
      std::vector<Slot> fresh;
      fresh.reserve(size);
      core::advise_huge_pages(fresh);
      fresh.resize(size);
      std::vector<Slot> old = std::exchange(slots_, std::move(fresh));
      for (const Slot& slot : old)
        if (slot.position != 0) add(slot.position - 1, slot.hash);
    }

   private:
    std::vector<Slot> slots_;
  };

  V* append(std::string&& key) { return &entries_.emplace_back(std::move(key), V{}).second; }

  void build_index(std::size_t room) {
    index_ = std::make_unique<Index>();
    index_->grow_for(std::max(room, entries_.size()));
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->add(i, hash(entries_[i].first));
  }

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

}  // namespace platform::plist
