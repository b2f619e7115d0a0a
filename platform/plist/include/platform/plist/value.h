// The property-list value model shared by every reader, writer and device protocol.
//
// Signed and unsigned integers are kept apart because devices and pair records use both and a round trip must
// not turn one into the other. Dictionaries keep insertion order: requests are written key by key in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/plist/ordered_map.h"

namespace platform::plist {

class Value;

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

// A date as seconds since 2001-01-01T00:00:00Z, the epoch of both property-list encodings.
struct Date {
  double seconds = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// A keyed-archive object reference; only binary documents carry it.
struct Uid {
  std::uint64_t value = 0;
  friend bool operator==(const Uid&, const Uid&) = default;
};

// Insertion-ordered string-keyed map. Inserting an existing key replaces its value in place.
using Dictionary = OrderedMap<Value>;

class Value {
 public:
  using Storage =
      std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Data, Date, Array, Dictionary, Uid>;

  Value() : storage_(Dictionary{}) {}
  Value(bool v) : storage_(v) {}
  Value(int v) : storage_(std::int64_t{v}) {}
  Value(std::int64_t v) : storage_(v) {}
  Value(std::uint64_t v) : storage_(v) {}
  Value(double v) : storage_(v) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(std::string_view v) : storage_(std::string(v)) {}
  Value(Data v) : storage_(std::move(v)) {}
  Value(Date v) : storage_(v) {}
  Value(Array v) : storage_(std::move(v)) {}
  Value(Dictionary v) : storage_(std::move(v)) {}
  Value(Uid v) : storage_(v) {}

  const Storage& storage() const { return storage_; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }

  const bool* as_bool() const { return std::get_if<bool>(&storage_); }
  const double* as_real() const { return std::get_if<double>(&storage_); }
  const std::string* as_string() const { return std::get_if<std::string>(&storage_); }
  std::string* as_string() { return std::get_if<std::string>(&storage_); }
  const Data* as_data() const { return std::get_if<Data>(&storage_); }
  const Date* as_date() const { return std::get_if<Date>(&storage_); }
  const Array* as_array() const { return std::get_if<Array>(&storage_); }
  Array* as_array() { return std::get_if<Array>(&storage_); }
  const Dictionary* as_dict() const { return std::get_if<Dictionary>(&storage_); }
  Dictionary* as_dict() { return std::get_if<Dictionary>(&storage_); }
  const Uid* as_uid() const { return std::get_if<Uid>(&storage_); }

  bool is_integer() const { return is<std::int64_t>() || is<std::uint64_t>(); }
  // Either integer kind, when its value fits the asked-for type.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

}  // namespace platform::plist
