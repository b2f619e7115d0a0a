// Reading the address the user typed into the "device IP" field.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>

namespace tallowick::ui {

struct NotAnIpAddress {};

// Blank text (after trimming white space at both ends) is no address; otherwise an IPv4 address in dotted decimal
// form or an IPv6 address in its standard text form, without a zone.
std::expected<std::optional<asio::ip::address>, NotAnIpAddress> parse_optional_ip_address(std::string_view text);

}  // namespace tallowick::ui
