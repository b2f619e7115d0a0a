#include "platform/plist/reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/bytes/byte_reader.h"
#include "platform/core/error_of.h"
#include "platform/core/huge_pages.h"
#include "platform/plist/base64.h"
#include "platform/plist/budget.h"
#include "platform/plist/date.h"
#include "platform/text/printable.h"
#include "platform/text/utf8.h"
#include "xml_children.h"

namespace platform::plist {

using platform::core::error_of;

namespace {

std::unexpected<ReadError> fail(std::string message) { return std::unexpected(ReadError{std::move(message)}); }

DecodeBudget budget_for(std::size_t document_size, std::size_t per_byte) {
  return DecodeBudget(document_size, per_byte, kDecodedBytesFloor, kMaxDecodedBytes);
}

// One node of the XML reader's element tree, which exists beside the values while they are made, and one attribute
// of an element there (values are made of none, but the parser keeps each).
constexpr std::size_t kXmlNodeCost = 8 * sizeof(void*);
constexpr std::size_t kXmlAttributeCost = 5 * sizeof(void*);

// What a complaint quotes of the document, at most: a name or a text may be as long as the document, and the
// complaint is made beside all that was read before it.
constexpr std::size_t kMaxQuoted = 256;
std::string quoted(std::string_view text) { return text::printable_excerpt(text, kMaxQuoted); }

const char* const kTooLarge = "property list decodes to more memory than its size allows";
const char* const kTooDeep = "property list nests deeper than allowed";

// ---- XML ------------------------------------------------------------------------------------------------------

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool is_text(const pugi::xml_node& node) { return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata; }

class XmlReader {
 public:
  explicit XmlReader(std::size_t document_size) : budget_(budget_for(document_size, kXmlDecodedBytesPerByte)) {}

  // What the parser will build, taken before it is built: its copy of the document (converted to UTF-8, which may
  // make it longer), and the element tree, in which every element starts at a '<' and every text that is kept ends
  // at one (blank text between elements is not kept; see Marks::nodes), with the elements' attributes. The root value's
  // slot is taken too. Then what the containers will take for their values, counted but not yet taken (each container
  // takes it when it is read): a document that cannot fit them is refused here, before it costs the parse.
  bool take_tree(std::span<const std::uint8_t> bytes) {
    const Marks marks = count_marks(bytes);
    if (!budget_.take(parser_copy_size(bytes)) || !budget_.take(marks.nodes, kXmlNodeCost) ||
        !budget_.take(marks.equals, kXmlAttributeCost) || !budget_.take(sizeof(Value)))
      return false;
    // Where as many values as there may be elements would fit, counting the elements cannot refuse anything, and
    // the scan that counts them is skipped.
    DecodeBudget rest = budget_;
    if (rest.take(marks.element_starts, std::max((Dictionary::entry_cost() + 1) / 2, sizeof(Value)))) return true;
    // With a <plist> around the top value, an element as deep as the limit lies one level further down.
    const ContainerChildren children = count_container_children(bytes, kMaxDepth + 2);
    rest = budget_;
    return rest.take(children.in_dicts / 2, Dictionary::entry_cost()) && rest.take(children.in_arrays, sizeof(Value));
  }

  // The value's own slot was taken by its container.
  std::expected<Value, ReadError> value(const pugi::xml_node& node, std::size_t depth) {
    if (depth > kMaxDepth) return fail(kTooDeep);
    const std::string_view name = node.name();
    if (name == "dict") return dictionary(node, depth);
    if (name == "array") return array(node, depth);
    if (name == "true" || name == "false") {
      auto content = text(node);
      if (!content) return error_of(content);
      if (!is_blank(*content)) return fail(fmt::format("<{}> must be empty", name));
      return Value(name == "true");
    }
    if (name == "string") {
      auto content = text(node);
      if (!content) return error_of(content);
      return Value(std::move(*content));
    }
    if (name == "integer") return integer(node);
    if (name == "real") return real(node);
    if (name == "date") return date(node);
    if (name == "data") return data(node);
    return fail(fmt::format("unknown property-list element <{}>", quoted(name)));
  }

  // The single value inside a <plist> root, or the root element itself when the document has no <plist> wrapper.
  std::expected<Value, ReadError> document(const pugi::xml_node& root) {
    if (std::string_view(root.name()) != "plist") return value(root, 1);
    std::optional<pugi::xml_node> only;
    for (const pugi::xml_node& child : root.children()) {
      if (is_text(child)) {
        if (!is_blank(child.value())) return fail("text inside <plist> outside any value");
      } else if (child.type() == pugi::node_element) {
        if (only) return fail("<plist> holds more than one value");
        only = child;
      }
    }
    if (!only) return fail("<plist> holds no value");
    return value(*only, 1);
  }

 private:
  // The concatenated text of a leaf element; comments are skipped, nested elements are an error. Its length is
  // taken before the text is gathered.
  std::expected<std::string, ReadError> text(const pugi::xml_node& node) {
    std::size_t length = 0;
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() == pugi::node_element)
        return fail(fmt::format("<{}> inside <{}>", quoted(child.name()), node.name()));
      if (is_text(child)) length += std::strlen(child.value());
    }
    if (!budget_.take(length)) return fail(kTooLarge);
    std::string out;
    out.reserve(length);
    for (const pugi::xml_node& child : node.children())
      if (is_text(child)) out += child.value();
    if (!text::is_valid_utf8(out)) return fail(fmt::format("<{}> is not valid UTF-8", node.name()));
    return out;
  }

  static std::size_t element_count(const pugi::xml_node& node) {
    std::size_t n = 0;
    for (const pugi::xml_node& child : node.children()) n += child.type() == pugi::node_element;
    return n;
  }

  // Element children of a container; text between them must be white space.
  template <class Visit>
  std::expected<void, ReadError> elements(const pugi::xml_node& node, Visit&& visit) {
    for (const pugi::xml_node& child : node.children()) {
      if (is_text(child)) {
        if (!is_blank(child.value())) return fail(fmt::format("text inside <{}> outside any value", node.name()));
      } else if (child.type() == pugi::node_element) {
        if (auto ok = visit(child); !ok) return ok;
      }
    }
    return {};
  }

  std::expected<Value, ReadError> array(const pugi::xml_node& node, std::size_t depth) {
    const std::size_t n = element_count(node);
    if (!budget_.take(n, sizeof(Value))) return fail(kTooLarge);
    Array items;
    items.reserve(n);
    platform::core::advise_huge_pages(items);
    auto ok = elements(node, [&](const pugi::xml_node& child) -> std::expected<void, ReadError> {
      auto item = value(child, depth + 1);
      if (!item) return error_of(item);
      items.push_back(std::move(*item));
      return {};
    });
    if (!ok) return error_of(ok);
    return Value(std::move(items));
  }

  std::expected<Value, ReadError> dictionary(const pugi::xml_node& node, std::size_t depth) {
    const std::size_t n = element_count(node) / 2;
    if (!budget_.take(n, Dictionary::entry_cost())) return fail(kTooLarge);
    Dictionary entries;
    entries.reserve(n);
    Value* waiting = nullptr;  // the value of the last key, until its element comes
    auto ok = elements(node, [&](const pugi::xml_node& child) -> std::expected<void, ReadError> {
      if (waiting == nullptr) {
        if (std::string_view(child.name()) != "key")
          return fail(fmt::format("<{}> inside <dict> where a <key> belongs", quoted(child.name())));
        auto name = text(child);
        if (!name) return error_of(name);
        // The key's text was taken once as text; the entry takes it over.
        waiting = entries.try_add(std::move(*name));
        if (waiting == nullptr) return fail(fmt::format("dictionary key `{}` appears twice", quoted(*name)));
        return {};
      }
      auto item = value(child, depth + 1);
      if (!item) return error_of(item);
      *waiting = std::move(*item);
      waiting = nullptr;
      return {};
    });
    if (!ok) return error_of(ok);
    if (waiting != nullptr)
      return fail(fmt::format("dictionary key `{}` has no value", quoted(std::prev(entries.end())->first)));
    return Value(std::move(entries));
  }

  std::expected<Value, ReadError> integer(const pugi::xml_node& node) {
    auto content = text(node);
    if (!content) return error_of(content);
    std::string_view digits = trim(*content);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (digits.empty() || error == std::errc::invalid_argument || end != digits.data() + digits.size())
      return fail(fmt::format("<integer> holds `{}`", quoted(*content)));
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (error == std::errc::result_out_of_range || (negative && magnitude > kMaxSigned + 1))
      return fail(fmt::format("<integer> {} is out of range", quoted(*content)));
    if (negative) return Value(static_cast<std::int64_t>(0 - magnitude));
    if (magnitude <= kMaxSigned) return Value(static_cast<std::int64_t>(magnitude));
    return Value(magnitude);
  }

  std::expected<Value, ReadError> real(const pugi::xml_node& node) {
    auto content = text(node);
    if (!content) return error_of(content);
    std::string_view number = trim(*content);
    if (number.size() > 1 && number.front() == '+' && number[1] != '-') number.remove_prefix(1);
    double v = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (number.empty() || error == std::errc::invalid_argument || end != number.data() + number.size())
      return fail(fmt::format("<real> holds `{}`", quoted(*content)));
    if (error == std::errc::result_out_of_range)
      return fail(fmt::format("<real> {} is out of range", quoted(*content)));
    return Value(v);
  }

  std::expected<Value, ReadError> date(const pugi::xml_node& node) {
    auto content = text(node);
    if (!content) return error_of(content);
    auto parsed = parse_date(trim(*content));
    if (!parsed) return fail(fmt::format("<date> holds `{}`", quoted(*content)));
    return Value(*parsed);
  }

  std::expected<Value, ReadError> data(const pugi::xml_node& node) {
    auto content = text(node);
    if (!content) return error_of(content);
    // Taken before decoding: the decoder reserves what it may need at once.
    if (!budget_.take(base64_decoded_capacity(content->size()))) return fail(kTooLarge);
    auto bytes = base64_decode(*content);
    if (!bytes) return fail("<data> is not valid base64");
    return Value(std::move(*bytes));
  }

  DecodeBudget budget_;
};

// ---- binary ---------------------------------------------------------------------------------------------------

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

class BinaryReader {
 public:
  // Shared objects are decoded once per reference, so the budget also stops sharing from multiplying the work.
  explicit BinaryReader(std::span<const std::uint8_t> bytes)
      : bytes_(bytes), budget_(budget_for(bytes.size(), kDecodedBytesPerByte)) {}

  std::expected<Value, ReadError> document() {
    if (bytes_.size() < kHeaderSize + 1 + kTrailerSize) return fail("binary property list is truncated");
    if (std::memcmp(bytes_.data(), "bplist00", kHeaderSize) != 0)
      return fail("unsupported binary property-list version");
    trailer_start_ = bytes_.size() - kTrailerSize;
    offset_size_ = bytes_[trailer_start_ + 6];
    ref_size_ = bytes_[trailer_start_ + 7];
    const std::uint64_t count = be(trailer_start_ + 8, 8);
    const std::uint64_t top = be(trailer_start_ + 16, 8);
    table_ = be(trailer_start_ + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
      return fail("binary property list has an invalid offset or reference size");
    if (table_ < kHeaderSize || table_ >= trailer_start_ || count == 0 ||
        count > (trailer_start_ - table_) / offset_size_)
      return fail("binary property list has an offset table outside the document");
    if (top >= count) return fail("binary property list names a top object that does not exist");
    count_ = count;
    if (!budget_.take(count, 1) || !budget_.take(sizeof(Value))) return fail(kTooLarge);
    active_.assign(count, false);
    return object(top, 1);
  }

 private:
  // Every caller has checked that the field lies inside the document.
  std::uint64_t be(std::size_t pos, std::size_t width) const {
    return platform::bytes::load_be_width(bytes_, pos, width).value();
  }

  // Bytes from `pos` to the trailer, where every object must end.
  std::size_t room(std::size_t pos) const { return trailer_start_ - pos; }

  std::expected<std::uint64_t, ReadError> reference(std::size_t pos) const {
    const std::uint64_t index = be(pos, ref_size_);
    if (index >= count_) return fail("binary property list refers to an object that does not exist");
    return index;
  }

  // The element count of a data, string or container object: the marker's low nibble, or an integer object after
  // the marker when the nibble is 15. Advances `pos` past the marker and count.
  std::expected<std::uint64_t, ReadError> length(std::size_t& pos) const {
    const std::uint8_t nibble = bytes_[pos] & 0x0F;
    ++pos;
    if (nibble != 0x0F) return nibble;
    if (room(pos) < 1 || (bytes_[pos] & 0xF0) != 0x10 || (bytes_[pos] & 0x0F) > 3)
      return fail("binary property list has a malformed object length");
    const std::size_t width = std::size_t{1} << (bytes_[pos] & 0x0F);
    ++pos;
    if (room(pos) < width) return fail("binary property list is truncated");
    const std::uint64_t n = be(pos, width);
    pos += width;
    return n;
  }

  // The value's own slot was taken by its container.
  // Where object `index` starts, when that lies inside the document.
  std::optional<std::size_t> object_start(std::uint64_t index) const {
    const std::uint64_t offset = be(static_cast<std::size_t>(table_ + index * offset_size_), offset_size_);
    if (offset < kHeaderSize || offset >= trailer_start_) return std::nullopt;
    return static_cast<std::size_t>(offset);
  }

  std::expected<Value, ReadError> object(std::uint64_t index, std::size_t depth) {
    if (depth > kMaxDepth) return fail(kTooDeep);
    const auto start = object_start(index);
    if (!start) return fail("binary property list has an object offset outside the document");
    std::size_t pos = *start;
    const std::uint8_t marker = bytes_[pos];
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) return Value(marker == 0x09);
        return fail(fmt::format("binary property list holds an unsupported object 0x{:02X}", marker));
      case 0x1: return integer(pos);
      case 0x2: return real(pos);
      case 0x3: {
        if (marker != 0x33) break;
        if (room(pos + 1) < 8) return fail("binary property list is truncated");
        return Value(Date{std::bit_cast<double>(be(pos + 1, 8))});
      }
      case 0x4: return data(pos);
      case 0x5: return ascii(pos);
      case 0x6: return utf16(pos);
      case 0x8: return uid(pos);
      case 0xA:
      case 0xD: {
        if (active_[index]) return fail("binary property list contains a cycle");
        active_[index] = true;
        auto result = (marker >> 4) == 0xA ? array(pos, depth) : dictionary(pos, depth);
        active_[index] = false;
        return result;
      }
      default: break;
    }
    return fail(fmt::format("binary property list holds an unknown object 0x{:02X}", marker));
  }

  std::expected<Value, ReadError> integer(std::size_t pos) const {
    const std::uint8_t size_exponent = bytes_[pos] & 0x0F;
    if (size_exponent > 4) return fail("binary property list has an integer of unsupported size");
    const std::size_t width = std::size_t{1} << size_exponent;
    ++pos;
    if (room(pos) < width) return fail("binary property list is truncated");
    if (width < 8) return Value(static_cast<std::int64_t>(be(pos, width)));
    if (width == 8) return Value(static_cast<std::int64_t>(be(pos, 8)));
    // 16 bytes, two's complement: values above the signed range, or sign extension of a negative one.
    const std::uint64_t high = be(pos, 8);
    const std::uint64_t low = be(pos + 8, 8);
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (high == 0) {
      if (low <= kMaxSigned) return Value(static_cast<std::int64_t>(low));
      return Value(low);
    }
    if (high == ~std::uint64_t{0} && low > kMaxSigned) return Value(static_cast<std::int64_t>(low));
    return fail("binary property list has an integer outside the 64-bit range");
  }

  std::expected<Value, ReadError> real(std::size_t pos) const {
    const std::uint8_t size_exponent = bytes_[pos] & 0x0F;
    ++pos;
    if (size_exponent == 2) {
      if (room(pos) < 4) return fail("binary property list is truncated");
      return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(pos, 4)))));
    }
    if (size_exponent == 3) {
      if (room(pos) < 8) return fail("binary property list is truncated");
      return Value(std::bit_cast<double>(be(pos, 8)));
    }
    return fail("binary property list has a real of unsupported size");
  }

  // `count` elements of `width` bytes each starting at `pos`, checked against the document before use.
  std::expected<void, ReadError> fits(std::size_t pos, std::uint64_t count, std::size_t width) {
    if (count > room(pos) / width) return fail("binary property list has an object longer than the document");
    if (!budget_.take(static_cast<std::size_t>(count) * width)) return fail(kTooLarge);
    return {};
  }

  std::expected<Value, ReadError> data(std::size_t pos) {
    auto n = length(pos);
    if (!n) return error_of(n);
    if (auto ok = fits(pos, *n, 1); !ok) return error_of(ok);
    const auto start = bytes_.begin() + static_cast<std::ptrdiff_t>(pos);
    return Value(Data(start, start + static_cast<std::ptrdiff_t>(*n)));
  }

  std::expected<Value, ReadError> ascii(std::size_t pos) {
    auto n = length(pos);
    if (!n) return error_of(n);
    if (auto ok = fits(pos, *n, 1); !ok) return error_of(ok);
    std::string text(reinterpret_cast<const char*>(bytes_.data() + pos), static_cast<std::size_t>(*n));
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
      return fail("binary property list has a non-ASCII byte in an ASCII string");
    return Value(std::move(text));
  }

  std::expected<Value, ReadError> utf16(std::size_t pos) {
    auto n = length(pos);
    if (!n) return error_of(n);
    if (auto ok = fits(pos, *n, 2); !ok) return error_of(ok);
    // Read twice: first for the length of its UTF-8, which may be half again its units' bytes (three bytes for
    // two), so that what it takes beyond them is taken before the text is reserved, and the text never grows.
    std::size_t size = 0;
    auto counted = code_points(pos, *n, [&](char32_t c) {
      size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    });
    if (!counted) return error_of(counted);
    if (size > 2 * *n && !budget_.take(size - 2 * *n)) return fail(kTooLarge);
    std::string text;
    text.reserve(size);
    (void)code_points(pos, *n, [&](char32_t c) { text::append_utf8(text, c); });
    return Value(std::move(text));
  }

  // Each code point of the `count` big-endian UTF-16 units at `pos`, to `visit`.
  template <class Visit>
  std::expected<void, ReadError> code_points(std::size_t pos, std::size_t count, Visit&& visit) const {
    for (std::size_t i = 0; i < count; ++i) {
      const auto unit = static_cast<char32_t>(be(pos + 2 * i, 2));
      if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("binary property list has an unpaired UTF-16 surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const auto next = i + 1 < count ? static_cast<char32_t>(be(pos + 2 * (i + 1), 2)) : char32_t{0};
        if (next < 0xDC00 || next > 0xDFFF) return fail("binary property list has an unpaired UTF-16 surrogate");
        visit(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
      } else {
        visit(unit);
      }
    }
    return {};
  }

  std::expected<Value, ReadError> uid(std::size_t pos) const {
    const std::size_t width = (bytes_[pos] & 0x0F) + std::size_t{1};
    ++pos;
    if (room(pos) < width) return fail("binary property list is truncated");
    for (std::size_t i = 0; i + 8 < width; ++i)
      if (bytes_[pos + i] != 0) return fail("binary property list has a UID outside the 64-bit range");
    const std::size_t skip = width > 8 ? width - 8 : 0;
    return Value(Uid{be(pos + skip, width - skip)});
  }

  std::expected<Value, ReadError> array(std::size_t pos, std::size_t depth) {
    auto n = length(pos);
    if (!n) return error_of(n);
    if (*n > room(pos) / ref_size_) return fail("binary property list has an object longer than the document");
    // Every element will be a value of its own: a count the budget cannot hold fails before anything is reserved.
    if (!budget_.take(static_cast<std::size_t>(*n), sizeof(Value))) return fail(kTooLarge);
    Array items;
    items.reserve(static_cast<std::size_t>(*n));
    platform::core::advise_huge_pages(items);
    for (std::size_t i = 0; i < *n; ++i) {
      auto ref = reference(pos + i * ref_size_);
      if (!ref) return error_of(ref);
      auto item = object(*ref, depth + 1);
      if (!item) return error_of(item);
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }

  // The hash of the ASCII string that the key reference at `pos` names, when it names one inside the document;
  // nothing otherwise, and the key is hashed when its turn comes (and refused then if it is not a valid key).
  std::optional<Dictionary::KeyHash> ascii_key_hash(std::size_t pos) const {
    const std::uint64_t index = be(pos, ref_size_);
    if (index >= count_) return std::nullopt;
    const auto start = object_start(index);
    if (!start || (bytes_[*start] >> 4) != 0x5) return std::nullopt;
    std::size_t text = *start;
    const auto n = length(text);
    if (!n || *n > room(text)) return std::nullopt;
    return Dictionary::KeyHash({reinterpret_cast<const char*>(bytes_.data() + text), static_cast<std::size_t>(*n)});
  }

  // The keys of a large dictionary hashed a few entries ahead of their turn, with their index slots fetched
  // meanwhile: the slots of a large index lie far apart in memory, and waiting for each in turn would cost a cache
  // miss per key.
  class KeysAhead {
   public:
    KeysAhead(const BinaryReader& reader, const Dictionary& entries, std::size_t refs, std::size_t n)
        : reader_(reader), entries_(entries), refs_(refs), n_(n < Dictionary::kIndexedSize ? 0 : n) {
      for (std::size_t i = 0; i < std::min(kDistance, n_); ++i) fetch(i);
    }

    // The hash of the next key, when it was hashed ahead.
    std::optional<Dictionary::KeyHash> next() {
      if (at_ >= n_) return std::nullopt;
      const auto hash = ring_[at_ % kDistance];
      if (at_ + kDistance < n_) fetch(at_ + kDistance);
      ++at_;
      return hash;
    }

   private:
    static constexpr std::size_t kDistance = 8;

    void fetch(std::size_t i) {
      auto& hash = ring_[i % kDistance];
      hash = reader_.ascii_key_hash(refs_ + i * reader_.ref_size_);
      if (hash) entries_.prefetch(*hash);
    }

    const BinaryReader& reader_;
    const Dictionary& entries_;
    std::size_t refs_;
    std::size_t n_;
    std::size_t at_ = 0;
    std::array<std::optional<Dictionary::KeyHash>, kDistance> ring_{};
  };

  std::expected<Value, ReadError> dictionary(std::size_t pos, std::size_t depth) {
    auto n = length(pos);
    if (!n) return error_of(n);
    if (*n > room(pos) / (2 * std::size_t{ref_size_}))
      return fail("binary property list has an object longer than the document");
    if (!budget_.take(static_cast<std::size_t>(*n), Dictionary::entry_cost())) return fail(kTooLarge);
    const std::size_t values = pos + static_cast<std::size_t>(*n) * ref_size_;
    Dictionary entries;
    entries.reserve(static_cast<std::size_t>(*n));
    KeysAhead ahead(*this, entries, pos, static_cast<std::size_t>(*n));
    for (std::size_t i = 0; i < *n; ++i) {
      const std::optional<Dictionary::KeyHash> hash = ahead.next();
      auto key_ref = reference(pos + i * ref_size_);
      if (!key_ref) return error_of(key_ref);
      auto key = object(*key_ref, depth + 1);
      if (!key) return error_of(key);
      std::string* name = key->as_string();
      if (name == nullptr) return fail("binary property list has a dictionary key that is not a string");
      // The key object's text was taken; the entry takes it over.
      Value* slot = hash ? entries.try_add(std::move(*name), *hash) : entries.try_add(std::move(*name));
      if (slot == nullptr) return fail(fmt::format("dictionary key `{}` appears twice", quoted(*name)));
      auto value_ref = reference(values + i * ref_size_);
      if (!value_ref) return error_of(value_ref);
      auto item = object(*value_ref, depth + 1);
      if (!item) return error_of(item);
      *slot = std::move(*item);
    }
    return Value(std::move(entries));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t trailer_start_ = 0;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  std::vector<bool> active_;  // containers on the path from the top object, to refuse cycles
  DecodeBudget budget_;
};

}  // namespace

std::expected<Value, ReadError> read_xml(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("property list is empty");
  XmlReader reader(bytes.size());
  if (!reader.take_tree(bytes)) return fail(kTooLarge);
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      // As a fragment, so that text after the root element is kept and can be refused.
      document.load_buffer(bytes.data(), bytes.size(),
                           pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_fragment);
  if (!parsed) return fail(fmt::format("malformed XML at byte {}: {}", parsed.offset, parsed.description()));
  std::optional<pugi::xml_node> root;
  for (const pugi::xml_node& child : document.children()) {
    if (child.type() == pugi::node_element) {
      if (root) return fail("XML property list has content after its root element");
      root = child;
    } else if (is_text(child) && !is_blank(child.value())) {
      return fail("XML property list has text outside its root element");
    }
  }
  if (!root) return fail("XML property list has no root element");
  return reader.document(*root);
}

std::expected<Value, ReadError> read_binary(std::span<const std::uint8_t> bytes) {
  BinaryReader reader(bytes);
  return reader.document();
}

std::expected<Value, ReadError> read(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kMagic[] = {'b', 'p', 'l', 'i', 's', 't'};
  if (bytes.size() >= sizeof kMagic && std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
    return read_binary(bytes);
  return read_xml(bytes);
}

}  // namespace platform::plist
