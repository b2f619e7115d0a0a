#include "quorlet/remote_pairing/opack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/plist/budget.h"
#include "platform/text/utf8.h"

namespace quorlet::remote_pairing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every tag of the format, written by the encoder and dispatched on by the decoder. A range's first tag is named;
// the tags after it carry a small value, a count or a length class.
namespace tags {
constexpr std::uint8_t kTrue = 0x01;
constexpr std::uint8_t kFalse = 0x02;
constexpr std::uint8_t kTerminator = 0x03;    // ends an array or a dictionary of open length
constexpr std::uint8_t kSmallInteger = 0x08;  // 0x08 + n for n below kSmallIntegers
constexpr std::uint8_t kSmallIntegers = 40;
constexpr std::uint8_t kInteger8 = 0x30;
constexpr std::uint8_t kInteger32 = 0x32;
constexpr std::uint8_t kInteger64 = 0x33;
constexpr std::uint8_t kFloat32 = 0x35;
constexpr std::uint8_t kFloat64 = 0x36;

// Strings and data: base + n for n up to kShortLength bytes, then long + 0 to 3 for 1, 2, 4 or 8 length bytes.
struct Sized {
  std::uint8_t base;
  std::uint8_t long_base;
  constexpr std::uint8_t last() const { return long_base + 3; }
};
constexpr std::size_t kShortLength = 32;
constexpr Sized kString{0x40, 0x61};
constexpr Sized kData{0x70, 0x91};

// Arrays and dictionaries: base + n for fewer than kCounted items, else `open` and the items up to a terminator.
struct Container {
  std::uint8_t base;
  std::uint8_t open;
};
constexpr std::size_t kCounted = 15;
constexpr Container kArray{0xD0, 0xDF};
constexpr Container kDictionary{0xE0, 0xEF};

// Each range ends where the next form begins.
static_assert(kSmallInteger + kSmallIntegers == kInteger8);
static_assert(kString.base + kShortLength + 1 == kString.long_base && kData.base + kShortLength + 1 == kData.long_base);
static_assert(kArray.base + kCounted == kArray.open && kDictionary.base + kCounted == kDictionary.open);
}  // namespace tags

// Strings and data share length classes: short forms inside the tag, then 1, 2, 4 and 8 length bytes.
void put_sized(Bytes& out, tags::Sized kind, std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  const std::uint8_t long_base = kind.long_base;
  if (n <= tags::kShortLength) {
    out.push_back(static_cast<std::uint8_t>(kind.base + n));
  } else if (n <= 0xFF) {
    out.push_back(long_base);
    platform::bytes::append_le_width(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(long_base + 1);
    platform::bytes::append_le_width(out, n, 2);
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(long_base + 2);
    platform::bytes::append_le_width(out, n, 4);
  } else {
    out.push_back(long_base + 3);
    platform::bytes::append_le_width(out, n, 8);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_string(Bytes& out, const std::string& s) {
  put_sized(out, tags::kString, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void open_container(Bytes& out, tags::Container kind, std::size_t count) {
  out.push_back(count < tags::kCounted ? static_cast<std::uint8_t>(kind.base + count) : kind.open);
}

void close_container(Bytes& out, std::size_t count) {
  if (count >= tags::kCounted) out.push_back(tags::kTerminator);
}

void encode(Bytes& out, const platform::plist::Value& value) {
  std::visit(
      [&out]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, bool>) {
          out.push_back(v ? tags::kTrue : tags::kFalse);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          const std::uint64_t u = v < 0 ? 0 : static_cast<std::uint64_t>(v);
          if (u < tags::kSmallIntegers) {
            out.push_back(static_cast<std::uint8_t>(tags::kSmallInteger + u));
          } else if (u <= 0xFF) {
            out.push_back(tags::kInteger8);
            platform::bytes::append_le_width(out, u, 1);
          } else if (u <= 0xFFFFFFFF) {
            out.push_back(tags::kInteger32);
            platform::bytes::append_le_width(out, u, 4);
          } else {
            out.push_back(tags::kInteger64);
            platform::bytes::append_le_width(out, u, 8);
          }
        } else if constexpr (std::is_same_v<T, double>) {
          const float narrow = static_cast<float>(v);
          if (static_cast<double>(narrow) == v) {
            out.push_back(tags::kFloat32);
            platform::bytes::append_be_width(out, std::bit_cast<std::uint32_t>(narrow), 4);
          } else {
            out.push_back(tags::kFloat64);
            platform::bytes::append_be_width(out, std::bit_cast<std::uint64_t>(v), 8);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_string(out, v);
        } else if constexpr (std::is_same_v<T, platform::plist::Data>) {
          put_sized(out, tags::kData, v);
        } else if constexpr (std::is_same_v<T, platform::plist::Array>) {
          open_container(out, tags::kArray, v.size());
          for (const auto& element : v) encode(out, element);
          close_container(out, v.size());
        } else if constexpr (std::is_same_v<T, platform::plist::Dictionary>) {
          open_container(out, tags::kDictionary, v.size());
          for (const auto& [key, element] : v) {
            put_string(out, key);
            encode(out, element);
          }
          close_container(out, v.size());
        } else {
          throw std::invalid_argument("dates and UIDs have no OPACK form");
        }
      },
      value.storage());
}

using Decoded = std::expected<platform::plist::Value, std::string>;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : bytes_(bytes),
        budget_(bytes.size(), kOpackDecodedBytesPerByte, kOpackDecodedBytesFloor, kOpackMaxDecodedBytes) {}

  std::size_t left() const { return bytes_.size() - position_; }

  Decoded value(std::size_t depth) {
    if (left() == 0) return fail_tag();
    const std::uint8_t tag = bytes_[position_++];
    if (tag == tags::kTrue || tag == tags::kFalse) return platform::plist::Value(tag == tags::kTrue);
    if (tag == tags::kTerminator) return std::unexpected(std::string("unexpected OPACK terminator"));
    if (tag >= tags::kSmallInteger && tag < tags::kSmallInteger + tags::kSmallIntegers)
      return integer(tag - tags::kSmallInteger);
    if (tag == tags::kInteger8) {
      if (left() < 1) return fail_tag();
      return integer(bytes_[position_++]);
    }
    if (tag == tags::kInteger32 || tag == tags::kInteger64) {
      auto v = fixed_le(tag == tags::kInteger32 ? 4 : 8);
      if (!v) return std::unexpected(v.error());
      return integer(*v);
    }
    if (tag == tags::kFloat32) {
      auto v = fixed_be(4);
      if (!v) return std::unexpected(v.error());
      return platform::plist::Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*v))));
    }
    if (tag == tags::kFloat64) {
      auto v = fixed_be(8);
      if (!v) return std::unexpected(v.error());
      return platform::plist::Value(std::bit_cast<double>(*v));
    }
    if (is_string_tag(tag)) {
      auto text = read_string(tag);
      if (!text) return std::unexpected(text.error());
      return platform::plist::Value(std::move(*text));
    }
    if (tag >= tags::kData.base && tag <= tags::kData.last()) {
      auto bytes = sized(tag, tags::kData);
      if (!bytes) return std::unexpected(bytes.error());
      if (!budget_.take_allocation(bytes->size())) return std::unexpected(too_large());
      return platform::plist::Value(platform::plist::Data(bytes->begin(), bytes->end()));
    }
    if (tag >= tags::kArray.base && tag <= tags::kArray.open) {
      if (depth >= kOpackMaxDepth) return too_deep();
      return array(count_of(tag, tags::kArray), depth + 1);
    }
    if (tag >= tags::kDictionary.base && tag <= tags::kDictionary.open) {
      if (depth >= kOpackMaxDepth) return too_deep();
      return dictionary(count_of(tag, tags::kDictionary), depth + 1);
    }
    return std::unexpected(fmt::format("unsupported OPACK tag: 0x{:02x}", tag));
  }

 private:
  static Decoded fail_tag() { return std::unexpected(std::string("unexpected EOF while reading OPACK tag")); }
  static Decoded too_deep() {
    return std::unexpected(fmt::format("OPACK containers nested deeper than {} levels", kOpackMaxDepth));
  }
  static std::string short_read(std::uint64_t n) { return fmt::format("unexpected EOF while reading {} bytes", n); }
  static std::string too_large() { return "OPACK payload decodes to more memory than its size allows"; }

  // The item count of a counted container's tag; nothing for one of open length.
  static std::optional<std::size_t> count_of(std::uint8_t tag, tags::Container kind) {
    if (tag == kind.open) return std::nullopt;
    return tag - kind.base;
  }

  static bool is_string_tag(std::uint8_t tag) { return tag >= tags::kString.base && tag <= tags::kString.last(); }

  std::expected<std::string, std::string> read_string(std::uint8_t tag) {
    auto bytes = sized(tag, tags::kString);
    if (!bytes) return std::unexpected(bytes.error());
    if (!budget_.take_text(bytes->size())) return std::unexpected(too_large());
    // Checked where it lies in the input, so that a text is copied once and an invalid one never.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!platform::text::is_valid_utf8(text))
      return std::unexpected(std::string("invalid UTF-8 string in OPACK payload: invalid utf-8 sequence"));
    return std::string(text);
  }

  // A dictionary key: a string read as text of its own, which the dictionary then takes without a copy.
  std::expected<std::string, std::string> key(std::size_t depth) {
    if (left() > 0 && is_string_tag(bytes_[position_])) return read_string(bytes_[position_++]);
    auto other = value(depth);
    if (!other) return std::unexpected(other.error());
    return std::unexpected(std::string("dictionary key is not a string"));
  }

  static platform::plist::Value integer(std::uint64_t v) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return platform::plist::Value(static_cast<std::int64_t>(v));
    return platform::plist::Value(v);
  }

  std::expected<std::uint64_t, std::string> fixed_le(int size) {
    return fixed(platform::bytes::load_le_width(bytes_, position_, static_cast<std::size_t>(size)), size);
  }

  std::expected<std::uint64_t, std::string> fixed_be(int size) {
    return fixed(platform::bytes::load_be_width(bytes_, position_, static_cast<std::size_t>(size)), size);
  }

  std::expected<std::uint64_t, std::string> fixed(std::optional<std::uint64_t> loaded, int size) {
    if (!loaded) return std::unexpected(short_read(size));
    position_ += static_cast<std::size_t>(size);
    return *loaded;
  }

  std::expected<std::span<const std::uint8_t>, std::string> sized(std::uint8_t tag, tags::Sized kind) {
    const std::uint8_t long_base = kind.long_base;
    std::uint64_t length = 0;
    if (tag < long_base) {
      length = tag - kind.base;
    } else if (tag == long_base) {
      if (left() < 1) return std::unexpected(std::string("unexpected EOF while reading OPACK tag"));
      length = bytes_[position_++];
    } else {
      auto v = fixed_le(1 << (tag - long_base));  // 2, 4 or 8 length bytes
      if (!v) return std::unexpected(v.error());
      length = *v;
    }
    // Compared with what is left before anything is allocated; no addition that could wrap.
    if (length > left()) return std::unexpected(short_read(length));
    auto out = bytes_.subspan(position_, static_cast<std::size_t>(length));
    position_ += static_cast<std::size_t>(length);
    return out;
  }

  bool at_terminator() {
    if (left() > 0 && bytes_[position_] == tags::kTerminator) {
      ++position_;
      return true;
    }
    return false;
  }

  // Room for the next items of a container, counted before it is made: a counted container's at once (at most
  // kCounted - 1 items), one of open length doubling. Rooms outgrown are not given back to the budget, so that it
  // also covers the old room and the new while the items move over.
  template <class Container>
  bool make_room(Container& out, std::size_t& room, std::optional<std::size_t> count, std::size_t item_cost) {
    room = count ? *count : std::max<std::size_t>(8, 2 * room);
    if (!budget_.take_allocation(room, item_cost)) return false;
    out.reserve(room);
    return true;
  }

  Decoded array(std::optional<std::size_t> count, std::size_t depth) {
    platform::plist::Array out;
    std::size_t room = 0;
    for (std::size_t i = 0; count ? i < *count : !at_terminator(); ++i) {
      if (i == room && !make_room(out, room, count, sizeof(platform::plist::Value)))
        return std::unexpected(too_large());
      auto element = value(depth);
      if (!element) return element;
      out.push_back(std::move(*element));
    }
    return platform::plist::Value(std::move(out));
  }

  Decoded dictionary(std::optional<std::size_t> count, std::size_t depth) {
    platform::plist::Dictionary out;
    std::size_t room = 0;
    for (std::size_t i = 0; count ? i < *count : !at_terminator(); ++i) {
      // A repeated key takes no entry of its own, so the entries never outgrow the room made for `i` items.
      if (i == room && !make_room(out, room, count, platform::plist::Dictionary::entry_cost()))
        return std::unexpected(too_large());
      auto text = key(depth);
      if (!text) return std::unexpected(text.error());
      auto element = value(depth);
      if (!element) return element;
      // A repeated key keeps its first position and takes the later value.
      out.insert(std::move(*text), std::move(*element));
    }
    return platform::plist::Value(std::move(out));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  platform::plist::DecodeBudget budget_;
};

}  // namespace

std::vector<std::uint8_t> opack_encode(const platform::plist::Value& value) {
  Bytes out;
  encode(out, value);
  return out;
}

std::expected<platform::plist::Value, std::string> opack_decode(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  auto value = reader.value(0);
  if (value && reader.left() != 0)
    return std::unexpected(fmt::format("unexpected trailing bytes after OPACK payload: {}", reader.left()));
  return value;
}

}  // namespace quorlet::remote_pairing
