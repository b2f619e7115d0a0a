// Passing a failure on: the one way a function hands the error of a result it got to its own caller.
#pragma once

#include <expected>
#include <utility>

namespace platform::core {

// Takes the error out of a failed result, to pass it on from a function whose result has another value type:
// `if (!reply) co_return error_of(reply);`.
template <class T, class E>
std::unexpected<E> error_of(std::expected<T, E>& failed) {
  return std::unexpected(std::move(failed.error()));
}

}  // namespace platform::core
