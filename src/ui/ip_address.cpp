#include "ui/ip_address.h"

#include <string>

namespace tallowick::ui {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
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
