// Reading property-list documents, XML or binary, into the value model.
//
// Everything here reads outside input (device replies, stored records, user files): every failure is a value,
// every count is checked against the document before anything is allocated, nesting and total size are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/plist/value.h"

namespace platform::plist {

struct ReadError {
  std::string message;
};

// Limits for one document. A binary document may share one object among many containers, so what it decodes to is
// bounded as well as the document itself: at most kMaxValues values, and in a binary document at most four per
// byte of the document, and kMaxDecodedBytes bytes of strings and data.
inline constexpr std::size_t kMaxDepth = 512;
inline constexpr std::size_t kMaxValues = std::size_t{1} << 22;
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{256} << 20;

// A binary document starts with "bplist"; anything else is read as XML. Exactly one value must be present: an XML
// document with text or elements after its root, or a malformed, truncated or out-of-range binary document, fails.
// A dictionary that repeats a key fails too: which of the values was meant cannot be told.
std::expected<Value, ReadError> read(std::span<const std::uint8_t> bytes);

// The two halves of `read`, for callers that already know the form.
std::expected<Value, ReadError> read_xml(std::span<const std::uint8_t> bytes);
std::expected<Value, ReadError> read_binary(std::span<const std::uint8_t> bytes);

}  // namespace platform::plist
