#include "xml_children.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform::plist {

namespace {

enum class Container : std::uint8_t { none, dict, array };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a UTF-16 or UTF-32 document may start (a byte-order mark, or a '<' with zero bytes beside it): the parser
// converts those first, so their bytes do not show the markup.
bool may_be_wide(std::string_view text) {
  return std::any_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, text.size())),
                     [](char c) { return c == '\0' || c == '\xFE' || c == '\xFF'; });
}

// Whether the declaration that starts a document may name Latin-1, which the parser takes for the document's
// encoding: the parser reads a declaration up to its first '?' and compares the name without regard to case.
bool may_declare_latin1(std::string_view text) {
  if (!text.starts_with("<?xml")) return false;
  const std::string_view declaration = text.substr(0, text.find('?', 2));
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  const auto names = [&](std::string_view name) {
    return std::search(declaration.begin(), declaration.end(), name.begin(), name.end(),
                       [&](char a, char b) { return lower(a) == b; }) != declaration.end();
  };
  return names("latin1") || names("8859-1");
}

class Scan {
 public:
  Scan(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  ContainerChildren run() {
    for (std::size_t at = text_.find('<'); at != std::string_view::npos; at = text_.find('<', at)) {
      const std::string_view rest = text_.substr(at);
      std::size_t end = std::string_view::npos;
      if (rest.starts_with("</")) end = end_tag(at);
      else if (rest.starts_with("<!--")) end = past(at + 4, "-->");
      else if (rest.starts_with("<![CDATA[")) end = past(at + 9, "]]>");
      else if (rest.starts_with("<!DOCTYPE")) end = document_type(at + 9);
      else if (rest.starts_with("<?")) end = past(at + 2, "?>");
      else if (!rest.starts_with("<!")) end = start_tag(at + 1);
      if (end == std::string_view::npos) break;
      at = end;
    }
    return counted_;
  }

 private:
  std::size_t past(std::size_t from, std::string_view mark) const {
    const std::size_t at = text_.find(mark, from);
    return at == std::string_view::npos ? at : at + mark.size();
  }

  // The '>' closing a tag whose attribute values may hold any character.
  std::size_t tag_end(std::size_t from) const {
    for (std::size_t at = from; at < text_.size(); ++at) {
      if (text_[at] == '>') return at;
      if (text_[at] == '"' || text_[at] == '\'') {
        at = text_.find(text_[at], at + 1);
        if (at == std::string_view::npos) break;
      }
    }
    return std::string_view::npos;
  }

  std::size_t start_tag(std::size_t name) {
    const std::size_t end = tag_end(name);
    if (end == std::string_view::npos) return end;
    if (!open_.empty()) {
      if (open_.back() == Container::dict) ++counted_.in_dicts;
      if (open_.back() == Container::array) ++counted_.in_arrays;
    }
    if (text_[end - 1] == '/') return end + 1;
    std::size_t name_end = name;
    while (name_end < end && !is_space(text_[name_end]) && text_[name_end] != '/') ++name_end;
    const std::string_view tag = text_.substr(name, name_end - name);
    if (open_.size() == max_depth_) return std::string_view::npos;
    open_.push_back(tag == "dict" ? Container::dict : tag == "array" ? Container::array : Container::none);
    return end + 1;
  }

  std::size_t end_tag(std::size_t at) {
    if (open_.empty()) return std::string_view::npos;
    open_.pop_back();
    const std::size_t end = text_.find('>', at);
    return end == std::string_view::npos ? end : end + 1;
  }

  // Only one without an internal subset or markup inside is followed.
  std::size_t document_type(std::size_t from) const {
    const std::size_t end = tag_end(from);
    if (end == std::string_view::npos) return end;
    const std::string_view inside = text_.substr(from, end - from);
    return inside.find_first_of("<[") == std::string_view::npos ? end + 1 : std::string_view::npos;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::vector<Container> open_;
  ContainerChildren counted_;
};

}  // namespace

ContainerChildren count_container_children(std::span<const std::uint8_t> bytes, std::size_t max_depth) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (may_be_wide(text)) return {};
  text = text.substr(0, text.find('\0'));
  return Scan(text, max_depth).run();
}

Marks count_marks(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // In UTF-16 or UTF-32 a byte of white space may be part of another character: only the zero bytes are passed over.
  const bool wide = may_be_wide(text);
  const auto passed_over = [&](char c) { return c == '\0' || (!wide && is_space(c)); };
  std::size_t all = 0;
  std::size_t end_tags = 0;
  std::size_t texts_before_starts = 0;
  // The C library's search for one byte goes through many bytes at a time. Going back over white space stops at
  // the '<' before, so each byte is passed over once.
  std::size_t after_last = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    ++all;
    if (at + 1 < text.size() && text[at + 1] == '/') {
      ++end_tags;
    } else {
      std::size_t before = at;
      while (before > after_last && passed_over(text[before - 1])) --before;
      texts_before_starts += before > 0 && text[before - 1] != '>';
    }
    after_last = at + 1;
  }
  std::size_t closes = 0;
  for (std::size_t at = text.find('>'); at != std::string_view::npos; at = text.find('>', at + 1)) ++closes;
  // An attribute's '=' is followed by its quoted value, white space between them allowed (and the zero bytes of
  // UTF-16 or UTF-32).
  std::size_t equals = 0;
  for (std::size_t at = text.find('='); at != std::string_view::npos; at = text.find('=', at + 1)) {
    std::size_t value = at + 1;
    while (value < text.size() && (is_space(text[value]) || text[value] == '\0')) ++value;
    equals += value < text.size() && (text[value] == '"' || text[value] == '\'');
  }
  // Counted the other way, each '<' that opens anything but an end tag is a node and each '<' ends at most one text:
  // the lesser holds as well, and keeps a text of many '>' from counting as that many nodes.
  const std::size_t element_starts = all - end_tags;
  return {all, element_starts, equals, std::min(closes + texts_before_starts + 2, all + element_starts + 1)};
}

std::size_t parser_copy_size(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (may_declare_latin1(text)) return 2 * bytes.size();
  if (may_be_wide(text)) return bytes.size() + bytes.size() / 2 + 1;
  return bytes.size();
}

}  // namespace platform::plist
