// Property-list values as JSON and back, for the control channel's TCP frames (objects sorted by key) and the
// plaintext of encrypted requests (insertion order).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/plist/value.h"
#include "quorlet/error.h"

namespace quorlet::remote_pairing {

// Received JSON nested deeper than this is refused before it is converted: the conversion recurses.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Data becomes an array of byte values; dates and UIDs have no JSON form (Json error).
template <class Json>
Result<Json> to_json(const platform::plist::Value& value) {
  Json out;
  std::optional<DeviceError> failure;
  std::visit(
      [&]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, platform::plist::Array>) {
          out = Json::array();
          for (const auto& element : v) {
            auto converted = to_json<Json>(element);
            if (!converted) {
              failure = converted.error();
              return;
            }
            out.push_back(std::move(*converted));
          }
        } else if constexpr (std::is_same_v<T, platform::plist::Dictionary>) {
          out = Json::object();
          for (const auto& [key, element] : v) {
            auto converted = to_json<Json>(element);
            if (!converted) {
              failure = converted.error();
              return;
            }
            out[key] = std::move(*converted);
          }
        } else if constexpr (std::is_same_v<T, platform::plist::Data>) {
          out = Json::array();
          for (std::uint8_t byte : v) out.push_back(byte);
        } else if constexpr (std::is_same_v<T, platform::plist::Date> || std::is_same_v<T, platform::plist::Uid>) {
          failure = DeviceError::json("dates and UIDs have no JSON form");
        } else {
          out = v;
        }
      },
      value.storage());
  if (failure) return std::unexpected(*failure);
  return out;
}

// Objects become dictionaries, null the empty text, integers integers and other numbers reals. Texts are taken out
// of `json`, which is left with empty ones, so a large body is not held twice.
template <class Json>
Result<platform::plist::Value> from_json(Json& json, std::size_t depth = 0) {
  if (depth > kMaxJsonDepth)
    return std::unexpected(DeviceError::json(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth)));
  switch (json.type()) {
    case nlohmann::json::value_t::object: {
      platform::plist::Dictionary out;
      out.reserve(json.size());
      for (auto& [key, element] : json.template get_ref<typename Json::object_t&>()) {
        auto converted = from_json(element, depth + 1);
        if (!converted) return converted;
        out.insert(key, std::move(*converted));
      }
      return platform::plist::Value(std::move(out));
    }
    case nlohmann::json::value_t::array: {
      platform::plist::Array out;
      out.reserve(json.size());
      for (auto& element : json) {
        auto converted = from_json(element, depth + 1);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return platform::plist::Value(std::move(out));
    }
    case nlohmann::json::value_t::string:
      return platform::plist::Value(std::move(json.template get_ref<typename Json::string_t&>()));
    case nlohmann::json::value_t::boolean: return platform::plist::Value(json.template get<bool>());
    case nlohmann::json::value_t::number_integer: return platform::plist::Value(json.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto v = json.template get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return platform::plist::Value(static_cast<std::int64_t>(v));
      return platform::plist::Value(v);
    }
    case nlohmann::json::value_t::number_float: return platform::plist::Value(json.template get<double>());
    case nlohmann::json::value_t::null: return platform::plist::Value(std::string());
    default: return std::unexpected(DeviceError::json("JSON value has no property-list form"));
  }
}

// Compact text; a string that is not valid UTF-8 fails with Json.
template <class Json>
Result<std::string> dump_json(const Json& json) {
  try {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DeviceError::json(e.what()));
  }
}

template <class Json>
Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DeviceError::json(e.what()));
  }
}

}  // namespace quorlet::remote_pairing
