// The one-line text under which a device-library failure reaches the front end.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "backend/events.h"
#include "quorlet/error.h"

namespace tallowick::backend::error_text {

// The error's display text followed by each underlying cause, nearest first, joined with ": ". A cause that the
// text so far already ends with (after ": ") is not repeated. A timeout adds that the device did not answer.
std::string of(const quorlet::DeviceError& error);

// The error of a failed device-library result as the front end sees it, to pass on as the failure of a result
// with another value type: `if (!reply) co_return text_error(reply);`.
template <class T>
std::unexpected<std::string> text_error(const quorlet::Result<T>& failed) {
  return std::unexpected(of(failed.error()));
}

// A device-library result as the front end sees it: the value, or the error as `of` writes it.
template <class T>
TextResult<T> text_result(quorlet::Result<T> result) {
  if (!result) return text_error(result);
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace tallowick::backend::error_text
