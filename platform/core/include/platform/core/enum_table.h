// Tables indexed by an enum, checked against the enum when they are compiled.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::core {

// A row of a table that gives each variant of `Enum` its name and, where it has one, its fixed text.
template <class Enum>
struct EnumRow {
  Enum value;
  std::string_view name;
  std::string_view text = {};
};

// True when row i holds the variant whose value is i: a table of every variant of a dense enum, in order. `key` names
// the member that holds the variant, for tables whose rows are not EnumRows.
template <class Table, class Key>
constexpr bool in_enum_order(const Table& table, Key key) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].*key) != i) return false;
  }
  return true;
}

// As above for a table of EnumRows, each of which must also have a name.
template <class Table>
constexpr bool in_enum_order(const Table& table) {
  for (const auto& row : table) {
    if (row.name.empty()) return false;
  }
  return in_enum_order(table, &Table::value_type::value);
}

// True when the values rise from row to row and every row has a name: a table of a sparse enum, in order.
template <class Table>
constexpr bool in_rising_order(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name.empty() || (i > 0 && !(table[i - 1].value < table[i].value))) return false;
  }
  return true;
}

// The row of `value`; nullptr for a value that is not one of the table's variants.
template <class Table, class Enum>
constexpr const typename Table::value_type* row_in(const Table& table, Enum value) {
  for (const auto& row : table) {
    if (row.value == value) return &row;
  }
  return nullptr;
}

// The variant's name, or `unknown` for a value that is not one of the table's variants.
template <class Table, class Enum>
constexpr std::string_view name_in(const Table& table, Enum value, std::string_view unknown = "?") {
  const auto* row = row_in(table, value);
  return row ? row->name : unknown;
}

// The variant's fixed text, or `unknown` for a value that is not one of the table's variants.
template <class Table, class Enum>
constexpr std::string_view text_in(const Table& table, Enum value, std::string_view unknown = {}) {
  const auto* row = row_in(table, value);
  return row ? row->text : unknown;
}

}  // namespace platform::core
