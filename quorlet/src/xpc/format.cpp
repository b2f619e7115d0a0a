#include "quorlet/xpc/format.h"

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "byte_list.h"
#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/core/huge_pages.h"
#include "platform/core/overloaded.h"
#include "platform/log/bounded_text.h"
#include "platform/log/log.h"
#include "platform/plist/budget.h"
#include "platform/text/printable.h"
#include "platform/text/utf8.h"
#include "quorlet/device_socket.h"

namespace quorlet::xpc {
namespace {

constexpr std::string_view kLogTarget = "quorlet::xpc::format";

// Seconds from 1970-01-01 to 2001-01-01, the property-list epoch.
constexpr double kPlistEpochOffset = 978307200.0;

enum TypeCode : std::uint32_t {
  kNull = 0x1000,
  kBool = 0x2000,
  kInt64 = 0x3000,
  kUInt64 = 0x4000,
  kDouble = 0x5000,
  kDate = 0x7000,
  kData = 0x8000,
  kString = 0x9000,
  kUuid = 0xA000,
  kArray = 0xE000,
  kDictionary = 0xF000,
  kFileTransfer = 0x1A000,
};

std::size_t pad(std::size_t n) { return (4 - n % 4) % 4; }

using platform::bytes::append_le;
using platform::bytes::load_le;

void put_padded(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), pad(bytes.size()), 0);
}

// Text, its NUL and the padding after both.
void put_c_string(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  out.insert(out.end(), pad(text.size() + 1), 0);
}

DeviceError short_input() { return DeviceError::socket(make_error_code(StreamErrc::short_buffer)); }

// An input that ends inside a field is read to its end. Made out of line: the reads of every object stay small.
[[gnu::cold, gnu::noinline]] DeviceError ended(XPCCursor& cursor) {
  cursor.position = cursor.bytes.size();
  return short_input();
}

bool holds(const XPCCursor& cursor, std::size_t k) {
  return cursor.position <= cursor.bytes.size() && cursor.bytes.size() - cursor.position >= k;
}

Result<std::span<const std::uint8_t>> take(XPCCursor& cursor, std::size_t k) {
  if (!holds(cursor, k)) return std::unexpected(ended(cursor));
  auto out = cursor.bytes.subspan(cursor.position, k);
  cursor.position += k;
  return out;
}

// A field of every object (its type code at least): one check, then one load in place.
template <std::unsigned_integral T>
[[gnu::always_inline]] inline Result<T> take_le(XPCCursor& cursor) {
  if (!holds(cursor, sizeof(T))) return std::unexpected(ended(cursor));
  T value;
  std::memcpy(&value, cursor.bytes.data() + cursor.position, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  cursor.position += sizeof(T);
  return value;
}

void skip(XPCCursor& cursor, std::size_t n) { cursor.position += n; }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr std::size_t kUuidTextLength = 36;

std::string uuid_text(const XPCUuid& u) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", u[0],
      u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// The property-list forms of the values that have none of their own.
platform::plist::Date plist_date(XPCDate date) {
  const double seconds = static_cast<double>(date.nanoseconds / 1'000'000'000) +
                         static_cast<double>(date.nanoseconds % 1'000'000'000) / 1e9;
  return platform::plist::Date{seconds - kPlistEpochOffset};
}
// The value is moved in: a dictionary made from a list would copy it.
platform::plist::Value plist_file_transfer(std::uint64_t msg_id, platform::plist::Value data) {
  platform::plist::Dictionary out;
  out.reserve(2);
  out.insert("msg_id", static_cast<std::int64_t>(msg_id));
  out.insert("data", std::move(data));
  return platform::plist::Value(std::move(out));
}

// One decode: the input and what it may still allocate. `Value` is what it builds: the XPC form, or straight the
// property-list form that XPCObject::to_plist would make of it.
template <class Value>
struct Decoder {
  static constexpr bool kPlist = std::is_same_v<Value, platform::plist::Value>;
  using Array = std::conditional_t<kPlist, platform::plist::Array, XPCArray>;
  using Dictionary = std::conditional_t<kPlist, platform::plist::Dictionary, XPCDictionary>;

  XPCCursor& cursor;
  platform::plist::DecodeBudget budget;

  explicit Decoder(XPCCursor& c)
      : cursor(c), budget(c.bytes.size(), kXpcDecodedBytesPerByte, kXpcDecodedBytesFloor, kXpcMaxDecodedBytes) {}

  // Each reads one object into `out`, a default value until then: items are decoded where they are kept, not moved
  // there and destroyed one by one.
  Result<void> object(std::size_t depth, Value& out);
  // What follows a type code other than null's.
  Result<void> typed(std::uint32_t code, std::size_t depth, Value& out);
  Result<void> container(std::uint32_t code, std::size_t depth, Value& out);

  std::size_t remaining() const {
    return cursor.position < cursor.bytes.size() ? cursor.bytes.size() - cursor.position : 0;
  }
  // Room for `count` items of at least `min_input` bytes each, as far as the input can hold them: the slots are
  // counted and reserved at once, so a container never grows past what was counted.
  Result<std::size_t> slots(std::uint64_t count, std::size_t min_input, std::size_t slot_size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / min_input));
    if (!budget.take_allocation(n, slot_size)) return std::unexpected(too_large());
    return n;
  }
  // What a check of the budget found, as a result.
  static Result<void> charged(bool within) {
    if (!within) return std::unexpected(too_large());
    return {};
  }
  static DeviceError too_large() {
    return DeviceError::unexpected_response("XPC object decodes to more memory than its size allows");
  }
};

// Both forms are charged the XPC form's sizes, so that they refuse exactly the same inputs, and a UUID its text as
// well, which only the property-list form holds: that form takes no more room than they count.
static_assert(sizeof(platform::plist::Value) <= sizeof(XPCObject));
static_assert(platform::plist::Dictionary::entry_cost() <= XPCDictionary::entry_cost());
// A file transfer's own room, the larger of its forms': its value behind a pointer, or a dictionary of two entries.
constexpr std::size_t kFileTransferCost = std::max(sizeof(XPCObject), 2 * sizeof(platform::plist::Dictionary::Entry));

// The smallest encoded array item (a type code) and dictionary entry (an empty key with its padding, then a type
// code).
constexpr std::size_t kMinItemBytes = 4;
constexpr std::size_t kMinEntryBytes = 8;

template <class Value>
Result<void> Decoder<Value>::container(std::uint32_t code, std::size_t depth, Value& out) {
  if (depth >= kMaxXpcDepth)
    return std::unexpected(
        DeviceError::unexpected_response(fmt::format("XPC object nested deeper than {} levels", kMaxXpcDepth)));
  if (code == kFileTransfer) {
    auto msg_id = take_le<std::uint64_t>(cursor);
    if (!msg_id) return error_of(msg_id);
    if (auto ok = charged(budget.take_allocation(kFileTransferCost)); !ok) return error_of(ok);
    Value data;
    if (auto ok = object(depth + 1, data); !ok) return ok;
    if constexpr (kPlist) out = plist_file_transfer(*msg_id, std::move(data));
    else out = XPCObject(XPCFileTransfer(*msg_id, std::move(data)));
    return {};
  }
  if (auto body_len = take(cursor, 4); !body_len) return error_of(body_len);
  auto count = take_le<std::uint32_t>(cursor);
  if (!count) return error_of(count);
  if (code == kArray) {
    auto room = slots(*count, kMinItemBytes, sizeof(XPCObject));
    if (!room) return error_of(room);
    Array items;
    // Every item takes input, so an input that holds all of them never grows the array past what was reserved.
    items.reserve(*room);
    platform::core::advise_huge_pages(items);
    // Past the room the input holds no item: the next one is read here, fails and grows nothing.
    Value past;
    for (std::uint64_t i = 0; i < *count; ++i)
      if (auto ok = object(depth + 1, i < *room ? items.emplace_back() : past); !ok) return ok;
    out = Value(std::move(items));
    return {};
  }
  auto room = slots(*count, kMinEntryBytes, XPCDictionary::entry_cost());
  if (!room) return error_of(room);
  Dictionary dict;
  dict.reserve(*room);
  // A large dictionary hashes each key as it is read and has the key's index slot fetched while its value decodes,
  // so that adding the key does not wait for memory.
  const bool indexed = *room >= Dictionary::kIndexedSize;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::size_t start = std::min(cursor.position, cursor.bytes.size());
    const auto rest = cursor.bytes.subspan(start);
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
    if (nul == nullptr) return std::unexpected(DeviceError::xpc(XPCError::invalid_c_string()));
    const auto key = as_text(rest.first(static_cast<std::size_t>(nul - rest.data())));
    if (!platform::text::is_valid_utf8(key)) return std::unexpected(DeviceError::xpc(XPCError::invalid_c_string()));
    if (auto ok = charged(budget.take_text(key.size())); !ok) return error_of(ok);
    cursor.position = start + key.size() + 1;
    skip(cursor, pad(key.size() + 1));
    Value value;
    if (!indexed) {
      if (auto ok = object(depth + 1, value); !ok) return ok;
      dict.insert(std::string(key), std::move(value));
      continue;
    }
    const typename Dictionary::KeyHash hash(key);
    dict.prefetch(hash);
    if (auto ok = object(depth + 1, value); !ok) return ok;
    if (Value* added = dict.try_add(std::string(key), hash)) *added = std::move(value);
    else *dict.find(key) = std::move(value);
  }
  out = Value(std::move(dict));
  return {};
}

// A null is all its type code and may fill an array, so it is read without the call that the other types take.
template <class Value>
[[gnu::always_inline]] inline Result<void> Decoder<Value>::object(std::size_t depth, Value& out) {
  auto code = take_le<std::uint32_t>(cursor);
  if (!code) return error_of(code);
  if (*code != kNull) return typed(*code, depth, out);
  // A default XPC value is null already.
  if constexpr (kPlist) out = Value(std::string());
  return {};
}

template <class Value>
[[gnu::noinline]] Result<void> Decoder<Value>::typed(std::uint32_t code, std::size_t depth, Value& out) {
  switch (code) {
    case kBool: {
      auto bytes = take(cursor, 4);
      if (!bytes) return error_of(bytes);
      out = Value((*bytes)[0] != 0);
      return {};
    }
    case kInt64:
    case kUInt64:
    case kDouble:
    case kDate: {
      auto v = take_le<std::uint64_t>(cursor);
      if (!v) return error_of(v);
      if (code == kInt64) out = Value(static_cast<std::int64_t>(*v));
      else if (code == kUInt64) out = Value(*v);
      else if (code == kDouble) out = Value(std::bit_cast<double>(*v));
      else if constexpr (kPlist) out = Value(plist_date(XPCDate{*v}));
      else out = XPCObject(XPCDate{*v});
      return {};
    }
    case kData: {
      auto n = take_le<std::uint32_t>(cursor);
      if (!n) return error_of(n);
      auto bytes = take(cursor, *n);
      if (!bytes) return error_of(bytes);
      if (auto ok = charged(budget.take_allocation(bytes->size())); !ok) return error_of(ok);
      skip(cursor, pad(*n));
      out = Value(XPCData(bytes->begin(), bytes->end()));
      return {};
    }
    case kString: {
      auto n = take_le<std::uint32_t>(cursor);
      if (!n) return error_of(n);
      auto bytes = take(cursor, *n);
      if (!bytes) return error_of(bytes);
      const auto text = as_text(*bytes);
      if (text.empty() || text.find('\0') != text.size() - 1 ||
          !platform::text::is_valid_utf8(text.substr(0, text.size() - 1)))
        return std::unexpected(DeviceError::xpc(XPCError::invalid_c_string()));
      if (auto ok = charged(budget.take_text(text.size() - 1)); !ok) return error_of(ok);
      skip(cursor, pad(*n));
      out = Value(std::string(text.substr(0, text.size() - 1)));
      return {};
    }
    case kUuid: {
      auto bytes = take(cursor, 16);
      if (!bytes) return error_of(bytes);
      if (auto ok = charged(budget.take_text(kUuidTextLength)); !ok) return error_of(ok);
      XPCUuid uuid;
      std::copy(bytes->begin(), bytes->end(), uuid.begin());
      if constexpr (kPlist) out = Value(uuid_text(uuid));
      else out = XPCObject(uuid);
      return {};
    }
    case kArray:
    case kDictionary:
    case kFileTransfer: return container(code, depth, out);
    default: return std::unexpected(DeviceError::xpc(XPCError::unknown_xpc_type(code)));
  }
}

template <class Value>
Result<Value> decode_root(XPCCursor& cursor) {
  Decoder<Value> decoder(cursor);
  if (auto ok = decoder.charged(decoder.budget.take(sizeof(XPCObject))); !ok) return error_of(ok);
  Value root;
  if (auto ok = decoder.object(0, root); !ok) return error_of(ok);
  return root;
}

// The payload header, then the root object.
template <class Value>
Result<Value> decode_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(DeviceError::not_enough_bytes(bytes.size(), 8));
  if (load_le<std::uint32_t>(bytes, 0).value() != kXpcPayloadMagic) {
    LOG_WARN(kLogTarget, "Invalid magic for XPCObject");
    return std::unexpected(DeviceError::xpc(XPCError::invalid_xpc_magic()));
  }
  if (load_le<std::uint32_t>(bytes, 4).value() != kXpcPayloadVersion) {
    LOG_WARN(kLogTarget, "Unexpected version for XPCObject");
    return std::unexpected(DeviceError::xpc(XPCError::unexpected_xpc_version()));
  }
  XPCCursor cursor{bytes.subspan(8), 0};
  return decode_root<Value>(cursor);
}

using platform::core::Overloaded;

}  // namespace

XPCFileTransfer::XPCFileTransfer(std::uint64_t id, XPCObject value)
    : msg_id(id), data(std::make_unique<XPCObject>(std::move(value))) {}
XPCFileTransfer::XPCFileTransfer(const XPCFileTransfer& other)
    : msg_id(other.msg_id), data(std::make_unique<XPCObject>(*other.data)) {}
XPCFileTransfer& XPCFileTransfer::operator=(const XPCFileTransfer& other) {
  if (this != &other) *this = XPCFileTransfer(other);
  return *this;
}
XPCFileTransfer::~XPCFileTransfer() = default;

bool operator==(const XPCFileTransfer& a, const XPCFileTransfer& b) {
  return a.msg_id == b.msg_id && *a.data == *b.data;
}

std::vector<std::uint8_t> XPCObject::encode() const {
  std::vector<std::uint8_t> out;
  append_le<std::uint32_t>(out, kXpcPayloadMagic);
  append_le<std::uint32_t>(out, kXpcPayloadVersion);
  encode_object(out);
  return out;
}

void XPCObject::encode_object(std::vector<std::uint8_t>& out) const {
  std::visit(Overloaded{
                 [&](const XPCNull&) { append_le<std::uint32_t>(out, kNull); },
                 [&](bool v) {
                   append_le<std::uint32_t>(out, kBool);
                   append_le<std::uint32_t>(out, v ? 1 : 0);
                 },
                 [&](const XPCDictionary& dict) {
                   append_le<std::uint32_t>(out, kDictionary);
                   std::vector<std::uint8_t> body;
                   append_le<std::uint32_t>(body, static_cast<std::uint32_t>(dict.size()));
                   for (const auto& [key, value] : dict) {
                     put_c_string(body, key);
                     value.encode_object(body);
                   }
                   append_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
                   out.insert(out.end(), body.begin(), body.end());
                 },
                 [&](const XPCArray& items) {
                   append_le<std::uint32_t>(out, kArray);
                   std::vector<std::uint8_t> body;
                   append_le<std::uint32_t>(body, static_cast<std::uint32_t>(items.size()));
                   for (const auto& item : items) item.encode_object(body);
                   append_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
                   out.insert(out.end(), body.begin(), body.end());
                 },
                 [&](double v) {
                   append_le<std::uint32_t>(out, kDouble);
                   append_le<std::uint64_t>(out, std::bit_cast<std::uint64_t>(v));
                 },
                 [&](std::int64_t v) {
                   append_le<std::uint32_t>(out, kInt64);
                   append_le<std::uint64_t>(out, static_cast<std::uint64_t>(v));
                 },
                 [&](std::uint64_t v) {
                   append_le<std::uint32_t>(out, kUInt64);
                   append_le<std::uint64_t>(out, v);
                 },
                 [&](XPCDate v) {
                   append_le<std::uint32_t>(out, kDate);
                   append_le<std::uint64_t>(out, v.nanoseconds);
                 },
                 [&](const std::string& text) {
                   append_le<std::uint32_t>(out, kString);
                   append_le<std::uint32_t>(out, static_cast<std::uint32_t>(text.size() + 1));
                   put_c_string(out, text);
                 },
                 [&](const XPCData& data) {
                   append_le<std::uint32_t>(out, kData);
                   append_le<std::uint32_t>(out, static_cast<std::uint32_t>(data.size()));
                   put_padded(out, data);
                 },
                 [&](const XPCUuid& uuid) {
                   append_le<std::uint32_t>(out, kUuid);
                   out.insert(out.end(), uuid.begin(), uuid.end());
                 },
                 [&](const XPCFileTransfer& transfer) {
                   append_le<std::uint32_t>(out, kFileTransfer);
                   append_le<std::uint64_t>(out, transfer.msg_id);
                   transfer.data->encode_object(out);
                 },
             },
             storage_);
}

Result<XPCObject> XPCObject::decode(std::span<const std::uint8_t> bytes) { return decode_payload<XPCObject>(bytes); }

Result<platform::plist::Value> XPCObject::decode_plist(std::span<const std::uint8_t> bytes) {
  return decode_payload<platform::plist::Value>(bytes);
}

Result<XPCObject> XPCObject::decode_object(XPCCursor& cursor) { return decode_root<XPCObject>(cursor); }

template <class Self>
platform::plist::Value XPCObject::plist_of(Self&& self) {
  constexpr bool kTake = !std::is_const_v<std::remove_reference_t<Self>>;
  // A part of `self`: moved from when the value is taken over, else read.
  const auto pass = [](auto& part) -> decltype(auto) {
    if constexpr (kTake) return std::move(part);
    else return std::as_const(part);
  };
  return std::visit(
      [&](auto& v) -> platform::plist::Value {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, XPCNull>) {
          return platform::plist::Value(std::string());
        } else if constexpr (std::is_same_v<T, XPCDictionary>) {
          platform::plist::Dictionary out;
          out.reserve(v.size());
          auto&& entries = [&]() -> decltype(auto) {
            if constexpr (kTake) return std::move(v).release();
            else return (v);
          }();
          for (auto& [key, value] : entries) out.insert(pass(key), pass(value).to_plist());
          return platform::plist::Value(std::move(out));
        } else if constexpr (std::is_same_v<T, XPCArray>) {
          platform::plist::Array out;
          out.reserve(v.size());
          platform::core::advise_huge_pages(out);
          for (auto& item : v) out.push_back(pass(item).to_plist());
          if constexpr (kTake) XPCArray().swap(v);
          return platform::plist::Value(std::move(out));
        } else if constexpr (std::is_same_v<T, XPCDate>) {
          return platform::plist::Value(plist_date(v));
        } else if constexpr (std::is_same_v<T, XPCUuid>) {
          return platform::plist::Value(uuid_text(v));
        } else if constexpr (std::is_same_v<T, XPCFileTransfer>) {
          return plist_file_transfer(v.msg_id, pass(*v.data).to_plist());
        } else {
          // bool, the numbers, the text and the data map one to one.
          return platform::plist::Value(pass(v));
        }
      },
      self.storage_);
}

platform::plist::Value XPCObject::to_plist() const& { return plist_of(*this); }
platform::plist::Value XPCObject::to_plist() && { return plist_of(std::move(*this)); }

Result<XPCObject> XPCObject::from_plist(platform::plist::Value value) {
  const auto unsupported = [] { return std::unexpected(DeviceError::invalid_argument()); };
  if (auto* items = value.as_array()) {
    XPCArray out;
    for (auto& item : *items) {
      auto converted = from_plist(std::move(item));
      if (!converted) return converted;
      out.push_back(std::move(*converted));
    }
    return XPCObject(std::move(out));
  }
  if (auto* dict = value.as_dict()) {
    XPCDictionary out;
    for (const auto& [key, entry] : *dict) {
      auto converted = from_plist(entry);
      if (!converted) return converted;
      out.insert(key, std::move(*converted));
    }
    return XPCObject(std::move(out));
  }
  if (auto* v = value.as_bool()) return XPCObject(*v);
  if (auto* v = value.as_data()) return XPCObject(*v);
  if (auto* v = value.as_real()) return XPCObject(*v);
  if (value.is_integer()) {
    auto v = value.as_i64();
    if (!v) return unsupported();
    return XPCObject(*v);
  }
  if (auto* v = value.as_string()) return XPCObject(*v);
  return unsupported();
}

namespace {

// Writes the debug form into one bounded text and stops walking once it is full: a message may hold 16 MiB, whose
// data would otherwise be listed byte by byte in a line of some 50 MB.
void write_debug(const XPCObject& object, platform::log::BoundedText& out) {
  std::visit(Overloaded{
                 [&](const XPCNull&) { out += "Null"; },
                 [&](bool v) { out += fmt::format("Bool({})", v); },
                 [&](const XPCDictionary& dict) {
                   out += "Dictionary({";
                   bool first = true;
                   for (const auto& [key, value] : dict) {
                     if (out.full()) return;
                     // A key is cut as a text is: it may be as long as the message.
                     out += fmt::format("{}{:?}: ", std::exchange(first, false) ? "" : ", ",
                                        platform::text::whole_characters_prefix(key, out.room()));
                     write_debug(value, out);
                   }
                   out += "})";
                 },
                 [&](const XPCArray& items) {
                   out += "Array([";
                   for (std::size_t i = 0; i < items.size() && !out.full(); ++i) {
                     if (i > 0) out += ", ";
                     write_debug(items[i], out);
                   }
                   out += "])";
                 },
                 [&](double v) { out += fmt::format("Double({})", v); },
                 [&](std::int64_t v) { out += fmt::format("Int64({})", v); },
                 [&](std::uint64_t v) { out += fmt::format("UInt64({})", v); },
                 [&](XPCDate v) { out += fmt::format("Date({})", v.nanoseconds); },
                 [&](const std::string& text) {
                   // Only as much is quoted as can still be shown; a text cut here loses its closing quote.
                   out += fmt::format("String({:?})", platform::text::whole_characters_prefix(text, out.room()));
                 },
                 [&](const XPCData& data) { out += fmt::format("Data({})", byte_list(data)); },
                 [&](const XPCUuid& uuid) { out += fmt::format("Uuid({})", uuid_text(uuid)); },
                 [&](const XPCFileTransfer& transfer) {
                   out += fmt::format("FileTransfer {{ msg_id: {}, data: ", transfer.msg_id);
                   write_debug(*transfer.data, out);
                   out += " }";
                 },
             },
             object.storage());
}

}  // namespace

std::string XPCObject::debug() const {
  platform::log::BoundedText out;
  write_debug(*this, out);
  return std::move(out).take();
}

std::vector<std::uint8_t> XPCMessage::encode(XPCMessage message, std::uint64_t id) {
  std::vector<std::uint8_t> out;
  append_le<std::uint32_t>(out, kXpcMessageMagic);
  append_le<std::uint32_t>(out, message.flags);
  if (!message.message) {
    append_le<std::uint64_t>(out, 0);
    append_le<std::uint64_t>(out, id);
    return out;
  }
  const auto body = message.message->encode();
  append_le<std::uint64_t>(out, body.size());
  append_le<std::uint64_t>(out, id);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// The message at the start of `bytes`, its body read into the form `Message` keeps: what both decodes share.
template <class Message>
Result<Message> decode_message(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < kXpcMessageHeaderSize) return std::unexpected(DeviceError::not_enough_bytes(n, kXpcMessageHeaderSize));
  if (load_le<std::uint32_t>(bytes, 0).value() != kXpcMessageMagic) {
    LOG_WARN(kLogTarget, "XPCMessage magic is invalid.");
    return std::unexpected(DeviceError::xpc(XPCError::malformed_xpc()));
  }
  Message message;
  message.flags = load_le<std::uint32_t>(bytes, 4).value();
  const std::uint64_t body_len = XPCMessage::peek_body_len(bytes);
  message.message_id = load_le<std::uint64_t>(bytes, 16).value();
  LOG_DEBUG(kLogTarget, "Body_len: {}", body_len);
  if (body_len > n - kXpcMessageHeaderSize) {
    LOG_WARN(kLogTarget, "Body length is {}, but received bytes is {}", body_len, n);
    return std::unexpected(DeviceError::cd_tunnel(CdTunnelErrorKind::SizeMismatch));
  }
  if (body_len > 0) {
    using Body = typename decltype(message.message)::value_type;
    auto body = decode_payload<Body>(bytes.subspan(kXpcMessageHeaderSize, body_len));
    if (!body) {
      // The error alone (a short read, say) does not tell that it was the message's body that did not decode.
      std::string reason = body.error().message();
      for (const auto& cause : body.error().causes()) reason += ": " + cause;
      LOG_WARN(kLogTarget, "Body of the XPCMessage with flags {} and {} bytes of body does not decode: {}",
               flags_text(message.flags), body_len, reason);
      // The whole body is here: one too short for its payload header is malformed, not waiting for more bytes.
      if (is_incomplete_message(body.error())) return std::unexpected(DeviceError::xpc(XPCError::malformed_xpc()));
      return error_of(body);
    }
    message.message = std::move(*body);
  }
  // Only the XPC form can be shown; the other is read only while this line is off.
  if constexpr (std::is_same_v<Message, XPCMessage>) LOG_DEBUG(kLogTarget, "Decoded {}", message.text());
  return message;
}

}  // namespace

Result<XPCMessage> XPCMessage::decode(std::span<const std::uint8_t> bytes) { return decode_message<XPCMessage>(bytes); }

Result<XPCPlistMessage> XPCPlistMessage::decode(std::span<const std::uint8_t> bytes) {
  if (!platform::log::enabled(platform::log::Level::Debug, kLogTarget)) return decode_message<XPCPlistMessage>(bytes);
  // The debug line shows the decoded message in its XPC form, so that form is built and then converted.
  auto decoded = XPCMessage::decode(bytes);
  if (!decoded) return error_of(decoded);
  XPCPlistMessage message{decoded->flags, decoded->message_id, std::nullopt};
  if (decoded->message) message.message = std::move(*decoded->message).to_plist();
  return message;
}

std::uint64_t XPCMessage::peek_body_len(std::span<const std::uint8_t> bytes) {
  return load_le<std::uint64_t>(bytes, 8).value();
}

bool is_incomplete_message(const DeviceError& error) {
  return error.kind() == DeviceErrorKind::NotEnoughBytes ||
         error.cd_tunnel_kind() == std::optional(CdTunnelErrorKind::SizeMismatch);
}

std::string flags_text(std::uint32_t flags) {
  constexpr std::pair<std::uint32_t, std::string_view> kNamed[] = {{0x1, "AlwaysSet"},
                                                                   {0x100, "DataFlag"},
                                                                   {0x10000, "WantingReply"},
                                                                   {0x20000, "Reply"},
                                                                   {0x400000, "InitHandshake"}};
  std::string out = "[";
  for (const auto& [bit, name] : kNamed) {
    if ((flags & bit) == 0) continue;
    if (out.size() > 1) out += " | ";
    out += name;
  }
  if (const std::uint32_t rest = flags & 0xFFBCFEFE; rest != 0) {
    if (out.size() > 1) out += " | ";
    out += fmt::format("Custom(0x{:X})", rest);
  }
  return out + "]";
}

std::string XPCMessage::text() const {
  platform::log::BoundedText out;
  out += fmt::format("XPCMessage {{ flags: {}, message_id: {}, message: ", flags_text(flags),
                     message_id ? fmt::format("Some({})", *message_id) : std::string("None"));
  if (message) {
    out += "Some(";
    write_debug(*message, out);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return std::move(out).take();
}

}  // namespace quorlet::xpc
