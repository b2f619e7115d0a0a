#include "plist_record.h"

#include <limits>
#include <variant>

#include <fmt/format.h>

namespace quorlet::record {

std::string describe(const platform::plist::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) return fmt::format("boolean `{}`", v);
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>)
          return fmt::format("integer `{}`", v);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("floating point `{}`", v);
        else if constexpr (std::is_same_v<T, std::string>) return "string";
        else if constexpr (std::is_same_v<T, platform::plist::Data>) return "data";
        else if constexpr (std::is_same_v<T, platform::plist::Date>) return "date";
        else if constexpr (std::is_same_v<T, platform::plist::Array>) return "array";
        else if constexpr (std::is_same_v<T, platform::plist::Dictionary>) return "dictionary";
        else return "uid";
      },
      value.storage());
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string invalid_type(const platform::plist::Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::expected<std::string, std::string> as_string(const platform::plist::Value& value) {
  if (const auto* text = value.as_string()) return *text;
  return std::unexpected(invalid_type(value, "a string"));
}

std::expected<platform::plist::Data, std::string> as_data(const platform::plist::Value& value) {
  if (const auto* data = value.as_data()) return *data;
  return std::unexpected(invalid_type(value, "data"));
}

std::expected<std::uint32_t, std::string> as_u32(const platform::plist::Value& value) {
  constexpr std::string_view kExpected = "an integer from 0 to 4294967295";
  if (!value.is_integer()) return std::unexpected(invalid_type(value, kExpected));
  const auto n = value.as_u64();
  if (!n || *n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(invalid_value(describe(value), kExpected));
  return static_cast<std::uint32_t>(*n);
}

}  // namespace quorlet::record
