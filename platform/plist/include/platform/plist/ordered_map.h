// An insertion-ordered map from text keys, for the dictionaries of the value models that hold peer input.
//
// Iteration follows insertion order; inserting a key that is present replaces its value and keeps its first
// position. Large maps keep an index from key to position, so building one from a document of millions of keys
// takes time linear in its size; small ones are searched directly. The index lives behind a pointer, so a map costs
// little inside every value of a tree even when most values are not maps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::plist {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // From this many entries on, lookups go through the index.
  static constexpr std::size_t kIndexedSize = 32;
  // The memory one entry takes beyond the allocations of its key text and its value: the entry itself and, in an
  // indexed map, the index's node (a second copy of the key, the position, the link and the cached hash) and bucket.
  // The key text is held twice once indexed.
  static constexpr std::size_t entry_cost() { return sizeof(Entry) + sizeof(std::string) + 4 * sizeof(void*); }

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) insert(key, value);
  }
  OrderedMap(const OrderedMap& other) : entries_(other.entries_) { rebuild_index(); }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      entries_ = other.entries_;
      rebuild_index();
    }
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  const V* find(std::string_view key) const {
    if (index_) {
      auto it = index_->find(std::string(key));
      return it == index_->end() ? nullptr : &entries_[it->second].second;
    }
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
  }
  V* find(std::string_view key) { return const_cast<V*>(std::as_const(*this).find(key)); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  void insert(std::string key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (index_) index_->emplace(entries_.back().first, entries_.size() - 1);
    else if (entries_.size() >= kIndexedSize) rebuild_index();
  }

  bool erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    rebuild_index();
    return true;
  }

  // Room for n entries, so that decoders can hold what they counted to exactly what they take.
  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (n < kIndexedSize) return;
    if (!index_) build_index();
    index_->reserve(n);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  void rebuild_index() {
    index_.reset();
    if (entries_.size() >= kIndexedSize) build_index();
  }

  void build_index() {
    index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    index_->reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }

  std::vector<Entry> entries_;
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

}  // namespace platform::plist
