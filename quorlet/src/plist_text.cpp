#include "quorlet/plist_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/core/error_of.h"
#include "platform/log/bounded_text.h"
#include "platform/plist/date.h"

namespace quorlet {

using platform::core::error_of;

namespace {

// Data shows at most this many bytes, so a large blob costs a short line.
constexpr std::size_t kShownDataBytes = 20;

std::string real_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest digits that read back as the same number come in scientific form ("-1.25e+02"); they are then
  // laid out without the exponent, padded with zeros.
  char buffer[64];
  const auto result = std::to_chars(std::begin(buffer), std::end(buffer), v, std::chars_format::scientific);
  const std::string_view scientific(buffer, result.ptr);
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const int integer_digits = exponent + 1;
  const auto count = static_cast<int>(digits.size());
  if (integer_digits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-integer_digits), '0');
    out += digits;
  } else if (integer_digits >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(integer_digits - count), '0');
  } else {
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(integer_digits));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(integer_digits));
  }
  return out;
}

std::string data_text(const platform::plist::Data& data) {
  std::string bytes;
  const std::size_t shown = std::min(data.size(), kShownDataBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) bytes += ' ';
    bytes += fmt::format("{:02X}", data[i]);
  }
  if (data.size() > kShownDataBytes) return fmt::format("Data({}... Len: {})", bytes, data.size());
  return fmt::format("Data({} Len: {})", bytes, data.size());
}

std::string date_text(platform::plist::Date date) {
  if (auto text = platform::plist::format_date(date)) return fmt::format("Date({})", *text);
  // No calendar form (not finite, or beyond the four-digit years): show the stored count instead.
  return fmt::format("Date({} s from 2001-01-01T00:00:00Z)", real_text(date.seconds));
}

// Writes the readable text into one bounded text, which stops the walk once it is full: a value of megabytes costs
// the bound, and each byte is written once instead of once per enclosing block.
class Printer {
 public:
  explicit Printer(HiddenKeys hidden = nullptr) : hidden_(hidden) {}

  void value(const platform::plist::Value& value, unsigned indent) {
    const auto& storage = value.storage();
    if (const auto* array = std::get_if<platform::plist::Array>(&storage)) {
      block('[', *array, indent, ']', [&](const platform::plist::Value& item) { this->value(item, indent + 2); });
    } else if (const auto* dictionary = std::get_if<platform::plist::Dictionary>(&storage)) {
      block('{', *dictionary, indent, '}', [&](const auto& entry) { this->entry(entry, indent + 2); });
    } else if (const auto* text = std::get_if<std::string>(&storage)) {
      out_ += '"';
      out_ += *text;
      out_ += '"';
    } else {
      out_ += scalar_text(storage);
    }
  }

  // The top-level form: entries without leading blanks, nested blocks indented as for depth 2.
  void dictionary(const platform::plist::Dictionary& dictionary) {
    out_ += "{\n";
    bool first = true;
    for (const auto& entry : dictionary) {
      if (out_.full()) return;
      if (!std::exchange(first, false)) out_ += ",\n";
      this->entry(entry, 2);
    }
    out_ += "\n}";
  }

  std::string take() && { return std::move(out_).take(); }

 private:
  template <class Entry>
  void entry(const Entry& entry, unsigned indent) {
    const auto& [key, item] = entry;
    out_ += key;
    out_ += ": ";
    if (hidden_ != nullptr && hidden_(key)) {
      out_ += "\"<redacted>\"";
    } else {
      value(item, indent);
    }
  }

  // "{open}\n{items}\n{blanks}{close}", each item after indent + 2 blanks: the shared frame of arrays and
  // dictionaries.
  template <class Items, class Write>
  void block(char open, const Items& items, unsigned indent, char close, const Write& write) {
    out_ += open;
    out_ += '\n';
    bool first = true;
    for (const auto& item : items) {
      if (out_.full()) return;
      if (!std::exchange(first, false)) out_ += ",\n";
      blanks(indent + 2);
      write(item);
    }
    out_ += '\n';
    blanks(indent);
    out_ += close;
  }

  void blanks(unsigned count) {
    static constexpr std::string_view kBlanks = "                                                                ";
    while (count > 0 && !out_.full()) {
      const std::size_t n = std::min<std::size_t>(count, kBlanks.size());
      out_ += kBlanks.substr(0, n);
      count -= static_cast<unsigned>(n);
    }
  }

  static std::string scalar_text(const platform::plist::Value::Storage& storage) {
    if (const auto* b = std::get_if<bool>(&storage)) return *b ? "true" : "false";
    if (const auto* data = std::get_if<platform::plist::Data>(&storage)) return data_text(*data);
    if (const auto* date = std::get_if<platform::plist::Date>(&storage)) return date_text(*date);
    if (const auto* real = std::get_if<double>(&storage)) return real_text(*real);
    if (const auto* i = std::get_if<std::int64_t>(&storage)) return fmt::format("{}", *i);
    if (const auto* u = std::get_if<std::uint64_t>(&storage)) return fmt::format("{}", *u);
    return "Uid(?)";
  }

  HiddenKeys hidden_;
  platform::log::BoundedText out_;
};

}  // namespace

std::string pretty_print_plist(const platform::plist::Value& value, HiddenKeys hidden) {
  Printer printer(hidden);
  printer.value(value, 0);
  return std::move(printer).take();
}

std::string pretty_print_indented(const platform::plist::Value& value, unsigned indent) {
  Printer printer;
  printer.value(value, indent);
  return std::move(printer).take();
}

std::string pretty_print_dictionary(const platform::plist::Dictionary& dictionary, HiddenKeys hidden) {
  Printer printer(hidden);
  printer.dictionary(dictionary);
  return std::move(printer).take();
}

std::expected<std::vector<std::uint8_t>, platform::plist::WriteError> plist_to_xml_bytes(
    const platform::plist::Value& value) {
  const platform::plist::XmlOptions options{.indent = "\t", .declaration = true, .doctype = true, .root = true};
  auto text = platform::plist::write_xml(value, options);
  if (!text) return error_of(text);
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace quorlet
