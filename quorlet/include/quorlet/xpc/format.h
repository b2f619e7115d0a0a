// XPC values and the messages that carry them over RemoteXPC: the little-endian, 4-byte aligned object encoding,
// the 24-byte message header, the flag word and the mapping to property lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/plist/ordered_map.h"
#include "platform/plist/value.h"
#include "quorlet/error.h"

namespace quorlet::xpc {

class XPCObject;

inline constexpr std::uint32_t kXpcPayloadMagic = 0x42133742;
inline constexpr std::uint32_t kXpcPayloadVersion = 5;
inline constexpr std::uint32_t kXpcMessageMagic = 0x29b00b92;
inline constexpr std::size_t kXpcMessageHeaderSize = 24;
// Containers and file transfers nested deeper than this are refused, so a peer cannot exhaust the stack.
inline constexpr std::size_t kMaxXpcDepth = 64;
// What one decode may allocate, counted before each allocation: kXpcDecodedBytesPerByte bytes per byte of the
// input plus kXpcDecodedBytesFloor, never more than kXpcMaxDecodedBytes. Every object takes at least 4 bytes of
// input and a value slot of 40, so an array of nulls is the densest array and fits; a dictionary of empty keys and
// nulls (about 17 times its size) does not, beyond the floor. A message body at its 16 MiB cap decodes to at most
// 176 MiB.
inline constexpr std::size_t kXpcDecodedBytesPerByte = 10;
inline constexpr std::size_t kXpcDecodedBytesFloor = std::size_t{16} << 20;
inline constexpr std::size_t kXpcMaxDecodedBytes = std::size_t{512} << 20;

struct XPCNull {
  friend bool operator==(const XPCNull&, const XPCNull&) = default;
};

// Nanoseconds since 1970-01-01 00:00:00 UTC.
struct XPCDate {
  std::uint64_t nanoseconds = 0;
  friend bool operator==(const XPCDate&, const XPCDate&) = default;
};

using XPCUuid = std::array<std::uint8_t, 16>;
using XPCData = std::vector<std::uint8_t>;
using XPCArray = std::vector<XPCObject>;

// Insertion-ordered; inserting a present key replaces its value and keeps its first position.
using XPCDictionary = platform::plist::OrderedMap<XPCObject>;

// Owns its one value; copies copy the value.
struct XPCFileTransfer {
  std::uint64_t msg_id = 0;
  std::unique_ptr<XPCObject> data;

  XPCFileTransfer(std::uint64_t id, XPCObject value);
  XPCFileTransfer(const XPCFileTransfer& other);
  XPCFileTransfer(XPCFileTransfer&&) noexcept = default;
  XPCFileTransfer& operator=(const XPCFileTransfer& other);
  XPCFileTransfer& operator=(XPCFileTransfer&&) noexcept = default;
  ~XPCFileTransfer();

  friend bool operator==(const XPCFileTransfer&, const XPCFileTransfer&);
};

// Where decode_object reads: the bytes and a position that moves past each object read.
struct XPCCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

class XPCObject {
 public:
  using Storage = std::variant<XPCNull, bool, XPCDictionary, XPCArray, double, std::int64_t, std::uint64_t, XPCDate,
                               std::string, XPCData, XPCUuid, XPCFileTransfer>;

  XPCObject() : storage_(XPCNull{}) {}
  XPCObject(XPCNull v) : storage_(v) {}
  XPCObject(bool v) : storage_(v) {}
  XPCObject(XPCDictionary v) : storage_(std::move(v)) {}
  XPCObject(XPCArray v) : storage_(std::move(v)) {}
  XPCObject(double v) : storage_(v) {}
  XPCObject(std::int64_t v) : storage_(v) {}
  XPCObject(std::uint64_t v) : storage_(v) {}
  XPCObject(XPCDate v) : storage_(v) {}
  XPCObject(std::string v) : storage_(std::move(v)) {}
  XPCObject(const char* v) : storage_(std::string(v)) {}
  XPCObject(XPCData v) : storage_(std::move(v)) {}
  XPCObject(XPCUuid v) : storage_(v) {}
  XPCObject(XPCFileTransfer v) : storage_(std::move(v)) {}

  static XPCObject new_string(std::string_view text) { return XPCObject(std::string(text)); }

  const Storage& storage() const { return storage_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&storage_);
  }

  // The payload: magic, version 5, the encoded root.
  std::vector<std::uint8_t> encode() const;
  void encode_object(std::vector<std::uint8_t>& out) const;

  // Bytes after the root object are ignored. An input that would decode to more memory than the budget above
  // allows fails with DeviceError::UnexpectedResponse, before that memory is taken.
  static Result<XPCObject> decode(std::span<const std::uint8_t> bytes);
  static Result<XPCObject> decode_object(XPCCursor& cursor);
  // What decode(bytes)->to_plist() gives, read straight into that form: the XPC form is never built, so a large
  // payload is decoded once and never held twice. The same errors, warnings and budget as decode.
  static Result<platform::plist::Value> decode_plist(std::span<const std::uint8_t> bytes);

  platform::plist::Value to_plist() const&;
  // The same value, taking texts, data and keys over instead of copying them and freeing each container once it is
  // converted, so a large message is not held twice.
  platform::plist::Value to_plist() &&;
  // Dates, UIDs and integers beyond the signed 64-bit range have no mapping: DeviceError::InvalidArgument.
  static Result<XPCObject> from_plist(platform::plist::Value value);

  // Variant name and payload, for log lines.
  std::string debug() const;

  friend bool operator==(const XPCObject&, const XPCObject&) = default;

 private:
  // From `const XPCObject&` or `XPCObject&&`.
  template <class Self>
  static platform::plist::Value plist_of(Self&& self);

  Storage storage_;
};

// The flag word's named bits; combinations are Custom values of the ORed word.
class XPCFlag {
 public:
  enum class Name : std::uint8_t { AlwaysSet, DataFlag, Reply, WantingReply, InitHandshake, Custom };

  static constexpr XPCFlag always_set() { return XPCFlag(Name::AlwaysSet, 0x1); }
  static constexpr XPCFlag data_flag() { return XPCFlag(Name::DataFlag, 0x100); }
  static constexpr XPCFlag reply() { return XPCFlag(Name::Reply, 0x20000); }
  static constexpr XPCFlag wanting_reply() { return XPCFlag(Name::WantingReply, 0x10000); }
  static constexpr XPCFlag init_handshake() { return XPCFlag(Name::InitHandshake, 0x400000); }
  static constexpr XPCFlag custom(std::uint32_t bits) { return XPCFlag(Name::Custom, bits); }

  constexpr Name name() const { return name_; }
  constexpr std::uint32_t bits() const { return bits_; }
  // The result is always Custom, even when `other` was already contained.
  XPCFlag& operator|=(XPCFlag other) {
    *this = custom(bits_ | other.bits_);
    return *this;
  }

  friend bool operator==(const XPCFlag&, const XPCFlag&) = default;

 private:
  constexpr XPCFlag(Name name, std::uint32_t bits) : name_(name), bits_(bits) {}
  Name name_;
  std::uint32_t bits_;
};

struct XPCMessage {
  std::uint32_t flags = 0;
  std::optional<std::uint64_t> message_id;
  std::optional<XPCObject> message;

  // The id written is `id`, never the message's own message_id.
  static std::vector<std::uint8_t> encode(XPCMessage message, std::uint64_t id);
  // Reads the message at the start of `bytes`; what follows it is left to the caller. Fewer than 24 bytes is
  // NotEnoughBytes and a body longer than the bytes given is CdTunnel(SizeMismatch): both mean "not complete yet".
  static Result<XPCMessage> decode(std::span<const std::uint8_t> bytes);
  // The body length field of a header of at least 16 bytes.
  static std::uint64_t peek_body_len(std::span<const std::uint8_t> bytes);

  // "XPCMessage { flags: [...], message_id: Some(n), message: ... }"
  std::string text() const;

  friend bool operator==(const XPCMessage&, const XPCMessage&) = default;
};

// A message whose body is kept in its property-list form, for a reader that wants no other.
struct XPCPlistMessage {
  std::uint32_t flags = 0;
  std::optional<std::uint64_t> message_id;
  std::optional<platform::plist::Value> message;

  // As XPCMessage::decode, with the same errors and log lines, the body read by XPCObject::decode_plist. While the
  // debug line of decoded messages is on, the XPC form it shows is built and then converted.
  static Result<XPCPlistMessage> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const XPCPlistMessage&, const XPCPlistMessage&) = default;
};

// Whether an XPCMessage::decode failure only means that more bytes are needed.
bool is_incomplete_message(const DeviceError& error);

// "[AlwaysSet | DataFlag | Custom(0x200)]"
std::string flags_text(std::uint32_t flags);

}  // namespace quorlet::xpc
