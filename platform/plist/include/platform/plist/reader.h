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

// Limits for one document. What a document decodes to is bounded in bytes of memory, not in values: a long run of
// one-byte values, or one binary object shared by many containers, must not turn a document into many times its
// size. Reading a binary document may use kDecodedBytesPerByte bytes per byte of it plus kDecodedBytesFloor, an XML
// one kXmlDecodedBytesPerByte per byte plus the same floor, and neither more than kMaxDecodedBytes. Everything
// reading allocates is counted before it is allocated (the XML parser's copy of the document, converted to UTF-8,
// and its element tree with the attributes, every value's slot, containers reserved to the size counted), so a document
// is refused before the memory it added passes that limit.
//
// The XML parser's tree takes 64 bytes an element and a node more for each text, beside the values made from it, so
// the XML that the writer here makes is counted at up to about 15.5 bytes per byte (written without indentation, an
// array of <true/> at 14, a dictionary of three-character keys to <true/> at 15.4): all it writes is read up to about
// 33 MiB, where the most a document may take is reached, and less dense documents beyond.
inline constexpr std::size_t kMaxDepth = 512;
inline constexpr std::size_t kDecodedBytesPerByte = 6;
inline constexpr std::size_t kXmlDecodedBytesPerByte = 16;
inline constexpr std::size_t kDecodedBytesFloor = std::size_t{16} << 20;
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{512} << 20;

// A binary document starts with "bplist"; anything else is read as XML. Exactly one value must be present: an XML
// document with text or elements after its root, or a malformed, truncated or out-of-range binary document, fails.
// A dictionary that repeats a key fails too: which of the values was meant cannot be told.
std::expected<Value, ReadError> read(std::span<const std::uint8_t> bytes);

// The two halves of `read`, for callers that already know the form.
std::expected<Value, ReadError> read_xml(std::span<const std::uint8_t> bytes);
std::expected<Value, ReadError> read_binary(std::span<const std::uint8_t> bytes);

}  // namespace platform::plist
