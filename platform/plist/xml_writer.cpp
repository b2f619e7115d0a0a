/*
 * Turns a Value tree into property list XML text, or into the first error met on the way. write()
 * picks an element() overload by the type a Value holds, and the container overloads call write()
 * again one level deeper, so the recursion follows the nesting of the data. The methods append to
 * one shared string in document order. An error stops the walk and travels up to write_xml(),
 * which returns it in place of the partial text.
 */
#include "platform/plist/xml_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "platform/core/error_of.h"
#include "platform/plist/base64.h"
#include "platform/plist/date.h"
#include "platform/text/utf8.h"

namespace platform::plist {

using platform::core::error_of;

namespace {

// Base64 lines end near column 76 whatever the depth, but never get shorter than 16 characters; tabs count as 8.
constexpr std::size_t kDataLineEnd = 76;
constexpr std::size_t kMinDataLine = 16;
constexpr std::size_t kTabWidth = 8;

class XmlWriter {
 public:
  explicit XmlWriter(const XmlOptions& options) : options_(options) {
    indent_width_ = 0;
    for (char c : options_.indent) indent_width_ += c == '\t' ? kTabWidth : 1;
  }

  // Overload resolution on the held type chooses the element(). A new alternative needs its own
  // overload, or an implicit conversion may pick a wrong one: a const char* would go to the bool
  // version.
  std::expected<void, WriteError> write(const Value& value, std::size_t level) {
    return std::visit([&](const auto& v) { return element(v, level); }, value.storage());
  }

  std::string take() { return std::move(out_); }
  void raw(std::string_view text) { out_ += text; }

 private:
  void start_line(std::size_t level) {
    for (std::size_t i = 0; i < level; ++i) out_ += options_.indent;
  }

  // The text goes in unescaped, so callers may pass only generated text such as numbers; strings
  // from the data go through text_element().
  void simple(std::size_t level, std::string_view tag, std::string_view text) {
    start_line(level);
    out_ += fmt::format("<{0}>{1}</{0}>\n", tag, text);
  }

  // Text content with the three markup characters escaped. A carriage return is written as a character reference
  // because XML readers turn a literal one into a line feed.
  std::expected<void, WriteError> escaped(std::string_view text, std::string_view what) {
    // Checking the whole text first lets the loop below work byte by byte: in valid UTF-8 an 0xEF
    // byte can only be a lead byte.
    if (!text::is_valid_utf8(text)) return std::unexpected(WriteError{fmt::format("{} is not valid UTF-8", what)});
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // Each `continue` moves the for loop on, so tab and line feed never reach the control
      // character test below.
      switch (c) {
        case '&': out_ += "&amp;"; continue;
        case '<': out_ += "&lt;"; continue;
        case '>': out_ += "&gt;"; continue;
        case '\r': out_ += "&#13;"; continue;
        case '\t':
        case '\n': out_ += c; continue;
        default: break;
      }
      const auto byte = static_cast<unsigned char>(c);
      // U+FFFE and U+FFFF (EF BF BE/BF) are excluded from XML like the control characters.
      const bool non_character = byte == 0xEF && i + 2 < text.size() &&
                                 static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                                 (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE;
      // U+FFFD (EF BF BD) still passes, because BD & FE is BC and not BE.
      if (byte < 0x20 || non_character)
        return std::unexpected(WriteError{fmt::format("{} holds a character that XML cannot carry", what)});
      out_ += c;
    }
    return {};
  }

  // The tags sit tight against the text, since any line break or indent between them would become
  // part of the string.
  std::expected<void, WriteError> text_element(std::size_t level, std::string_view tag, std::string_view text) {
    start_line(level);
    out_ += fmt::format("<{}>", tag);
    if (auto ok = escaped(text, tag == "key" ? "a dictionary key" : "a string"); !ok) return ok;
    out_ += fmt::format("</{}>\n", tag);
    return {};
  }

  std::expected<void, WriteError> element(bool v, std::size_t level) {
    start_line(level);
    out_ += v ? "<true/>\n" : "<false/>\n";
    return {};
  }

  std::expected<void, WriteError> element(std::int64_t v, std::size_t level) {
    simple(level, "integer", fmt::format("{}", v));
    return {};
  }

  std::expected<void, WriteError> element(std::uint64_t v, std::size_t level) {
    simple(level, "integer", fmt::format("{}", v));
    return {};
  }

  std::expected<void, WriteError> element(double v, std::size_t level) {
    if (std::isnan(v)) {
      simple(level, "real", "nan");
    } else if (std::isinf(v)) {
      simple(level, "real", v > 0 ? "inf" : "-inf");
    } else {
      // The shortest form that reads back as the same double takes at most 24 characters, so the
      // buffer cannot run out. to_chars ignores the locale and writes no terminator, hence the
      // view that ends at result.ptr.
      char buffer[64];
      const auto result = std::to_chars(std::begin(buffer), std::end(buffer), v);
      simple(level, "real", std::string_view(buffer, result.ptr));
    }
    return {};
  }

  std::expected<void, WriteError> element(const std::string& v, std::size_t level) {
    return text_element(level, "string", v);
  }

  std::expected<void, WriteError> element(const Data& v, std::size_t level) {
    // The inner min keeps the unsigned subtraction from wrapping at deep levels. With a one-tab
    // indent, level 2 gives 76 - 16 = 60 characters, while level 8 leaves 12 and is raised to 16.
    const std::size_t line = std::max(kMinDataLine, kDataLineEnd - std::min(kDataLineEnd, indent_width_ * level));
    // Four Base64 characters carry three bytes, so 60 characters take 45 bytes. A multiple of
    // three means that padding can be needed on the last line alone.
    const std::size_t bytes_per_line = line / 4 * 3;
    start_line(level);
    out_ += "<data>\n";
    for (std::size_t pos = 0; pos < v.size(); pos += bytes_per_line) {
      start_line(level);
      out_ += base64_encode(std::span(v).subspan(pos, std::min(bytes_per_line, v.size() - pos)));
      out_ += '\n';
    }
    start_line(level);
    out_ += "</data>\n";
    return {};
  }

  std::expected<void, WriteError> element(const Date& v, std::size_t level) {
    const auto text = format_date(v);
    if (!text) return std::unexpected(WriteError{"a date outside the years 1 to 9999 cannot be written as XML"});
    simple(level, "date", *text);
    return {};
  }

  std::expected<void, WriteError> element(const Array& v, std::size_t level) {
    start_line(level);
    if (v.empty()) {
      out_ += "<array/>\n";
      return {};
    }
    out_ += "<array>\n";
    for (const Value& item : v)
      if (auto ok = write(item, level + 1); !ok) return ok;
    start_line(level);
    out_ += "</array>\n";
    return {};
  }

  // Entries come out in the iteration order of the Dictionary, each key directly before its value,
  // because that adjacency is all that pairs them in the XML.
  std::expected<void, WriteError> element(const Dictionary& v, std::size_t level) {
    start_line(level);
    if (v.empty()) {
      out_ += "<dict/>\n";
      return {};
    }
    out_ += "<dict>\n";
    for (const auto& [key, item] : v) {
      if (auto ok = text_element(level + 1, "key", key); !ok) return ok;
      if (auto ok = write(item, level + 1); !ok) return ok;
    }
    start_line(level);
    out_ += "</dict>\n";
    return {};
  }

  // A single UID anywhere in the tree makes the whole document fail, as the error passes up
  // through the enclosing containers.
  std::expected<void, WriteError> element(const Uid&, std::size_t) {
    return std::unexpected(WriteError{"a UID cannot be written as XML"});
  }

  // Held by reference, so the options must outlive the writer.
  const XmlOptions& options_;
  std::size_t indent_width_;
  std::string out_;
};

}  // namespace

// The pieces must be added in this order, since an XML declaration is valid only at the very
// start. The top value is written at level 0, so it is not indented inside the plist element.
std::expected<std::string, WriteError> write_xml(const Value& value, const XmlOptions& options) {
  XmlWriter writer(options);
  if (options.declaration) writer.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  if (options.doctype)
    writer.raw(
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n");
  if (options.root) writer.raw("<plist version=\"1.0\">\n");
  if (auto ok = writer.write(value, 0); !ok) return error_of(ok);
  if (options.root) writer.raw("</plist>\n");
  return writer.take();
}

}  // namespace platform::plist
