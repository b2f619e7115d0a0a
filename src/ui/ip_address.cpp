#include "ui/ip_address.h"

#include <cstdint>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <asio/error_code.hpp>

namespace tallowick::ui {

namespace {

// White space in the Unicode sense, so that a pasted address with a no-break space around it still reads.
std::string_view trim(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::expected<std::optional<asio::ip::address>, NotAnIpAddress> parse_optional_ip_address(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::optional<asio::ip::address>();
  // A zone ("%eth0") names an interface of this machine, not a device address.
  if (trimmed.find('%') != std::string_view::npos) return std::unexpected(NotAnIpAddress{});
  asio::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(trimmed), error);
  if (error) return std::unexpected(NotAnIpAddress{});
  return std::optional<asio::ip::address>(address);
}

}  // namespace tallowick::ui
