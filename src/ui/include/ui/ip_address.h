// Reading the address the user typed into the "device IP" field.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>

namespace tallowick::ui {

struct NotAnIpAddress {};

// How much the "device IP" field takes: the longest address text (45 characters, an IPv6 address that ends in a
// dotted IPv4 one) with room for blanks pasted around it.
inline constexpr std::size_t ip_address_text_most = 64;

// Blank text (after trimming white space at both ends) is no address; otherwise an IPv4 address in dotted decimal
// form or an IPv6 address in its standard text form, without a zone.
std::expected<std::optional<asio::ip::address>, NotAnIpAddress> parse_optional_ip_address(std::string_view text);

}  // namespace tallowick::ui
