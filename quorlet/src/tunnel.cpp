/*
 * Carries out the client side of the CDTunnel handshake and turns the JSON reply into tunnel
 * settings. client_handshake puts a time limit on handshake, which sends one prebuilt request,
 * reads a magic, a two-byte length and a body, and passes the body to parse_reply. parse_reply
 * touches no socket and keeps the addresses as text; endpoints is the separate step that parses
 * them and checks the MTU. The carrier alters the logging, not the bytes exchanged.
 */
#include "quorlet/tunnel.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/timeout.h"
#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/log/bounded_text.h"
#include "platform/log/log.h"

namespace quorlet::tunnel {
namespace {

using nlohmann::json;

std::string_view target(Carrier carrier) {
  return carrier == Carrier::TlsPsk ? "quorlet::remote_pairing::tunnel" : "quorlet::tunnel";
}

// The whole request, built once: the magic, the body's length (big-endian) and the body.
constexpr auto kRequest = [] {
  std::array<std::uint8_t, kMagic.size() + 2 + kRequestBody.size()> bytes{};
  std::size_t at = 0;
  for (const char c : kMagic) bytes[at++] = static_cast<std::uint8_t>(c);
  // The length counts the body alone, without the magic or these two bytes, just as handshake
  // reads the reply's length.
  platform::bytes::store_be<std::uint16_t>(bytes, at, kRequestBody.size());
  at += 2;
  for (const char c : kRequestBody) bytes[at++] = static_cast<std::uint8_t>(c);
  return bytes;
}();

// Views the characters without copying them, so the span is valid no longer than the text behind
// it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A non-negative JSON integer; nullopt for anything else, so that the caller takes its default.
std::optional<std::uint64_t> non_negative(const json* value) {
  if (value == nullptr) return std::nullopt;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // one above the signed 64-bit range would read as negative there. A fraction such as 1500.0
  // matches neither test and gives nullopt.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Null means either that object is no JSON object or that the key is absent, so lookups can be
// chained without a type check first. The pointer leads into the parsed document, which has to
// outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const json& object, const char* key) {
  const auto* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// An integer above 65535 is the one error; whatever non_negative rejects takes the fallback. For
// the MTU, -1 or the text "1400" gives 1500, while 70000 is refused.
Result<std::uint16_t> sixteen_bits(const json* value, std::uint16_t fallback, std::string_view what) {
  const auto number = non_negative(value);
  if (!number) return fallback;
  if (*number > 0xFFFF)
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("{} {} out of range in CDTunnel handshake response", what, *number)));
  return static_cast<std::uint16_t>(*number);
}

DeviceError missing(std::string_view what) {
  return DeviceError::unexpected_response(fmt::format("missing {} in CDTunnel handshake response", what));
}

// Has no time limit of its own and would wait on a silent peer, so it is meant to run through
// client_handshake. The stream is held by reference and must outlive the coroutine.
asio::awaitable<Result<TunnelInfo>> handshake(DeviceSocket& stream, Carrier carrier) {
  // One write, so that a record-framed stream carries the request in one record.
  if (auto ec = co_await write_all(stream, kRequest)) co_return std::unexpected(DeviceError::socket(ec));
  if (carrier == Carrier::TlsPsk) {
    LOG_DEBUG(target(carrier), "Sent CDTunnel handshake request via TLS");
  } else {
    LOG_DEBUG(target(carrier), "Sent CDTunnel handshake request");
  }

  std::array<std::uint8_t, 8> magic{};
  if (auto ec = co_await read_exact(stream, magic)) co_return std::unexpected(DeviceError::socket(ec));
  // equal compares lengths as well as bytes, so a match needs kMagic to be eight characters long,
  // like the buffer.
  if (!std::ranges::equal(magic, bytes_of(kMagic)))
    co_return std::unexpected(DeviceError::unexpected_response("invalid CDTunnel magic in handshake response"));
  std::array<std::uint8_t, 2> prefix{};
  if (auto ec = co_await read_exact(stream, prefix)) co_return std::unexpected(DeviceError::socket(ec));
  // Two length bytes can announce at most 65535, which bounds this allocation whatever the peer
  // sends. The bytes 01 2C, for example, make a body of 300.
  std::vector<std::uint8_t> body(platform::bytes::load_be<std::uint16_t, 0>(std::span<const std::uint8_t, 2>(prefix)));
  if (auto ec = co_await read_exact(stream, body)) co_return std::unexpected(DeviceError::socket(ec));
  co_return parse_reply(body, carrier);
}

// Nesting below this depth is shown as "..." in the reply's log text. Real replies nest two deep; a reply of its
// 64 KiB can nest tens of thousands deep, too deep to write by recursion.
constexpr std::size_t kShownDepth = 64;

// Writes the reply as json::dump(indent) does (compact for a negative indent), into a bounded text that stops the walk
// once full: indented by depth, a reply nested thousands deep would otherwise make a text of gigabytes.
void write_json(const json& value, int indent, std::size_t depth, platform::log::BoundedText& out) {
  // Scalars and empty containers need no recursion, so the library writes them. dump throws on
  // invalid UTF-8, but the parser has already refused such text.
  if (!value.is_structured() || value.empty()) {
    out += value.dump();
    return;
  }
  const bool object = value.is_object();
  out += object ? '{' : '[';
  if (depth == kShownDepth) {
    out += "...";
  } else {
    // Items sit one level deeper than their container: with an indent of 2 at depth 1, each starts
    // on a new line after four spaces.
    const std::string item_prefix =
        indent < 0 ? std::string() : '\n' + std::string(static_cast<std::size_t>(indent) * (depth + 1), ' ');
    bool first = true;
    // Testing full() at each level makes the enclosing loops stop too as the recursion unwinds.
    for (auto item = value.begin(); item != value.end() && !out.full(); ++item) {
      if (!std::exchange(first, false)) out += ',';
      out += item_prefix;
      if (object) {
        // Wrapping the key in a JSON value gets it quoted and escaped like any other string.
        out += json(item.key()).dump();
        out += indent < 0 ? ":" : ": ";
      }
      write_json(item.value(), indent, depth + 1, out);
    }
    if (indent >= 0) out += '\n' + std::string(static_cast<std::size_t>(indent) * depth, ' ');
  }
  out += object ? '}' : ']';
}

std::string reply_text(const json& value, Carrier carrier) {
  platform::log::BoundedText out;
  write_json(value, carrier == Carrier::TlsPsk ? 2 : -1, 0, out);
  return std::move(out).take();
}

}  // namespace

// The {:?} fields are quoted and escaped, so control characters in the peer's strings cannot break
// up a log line.
std::string debug(const TunnelInfo& info) {
  return fmt::format(
      R"(TunnelInfo {{ client_address: {:?}, netmask: {:?}, server_address: {:?}, mtu: {}, server_rsd_port: {} }})",
      info.client_address, info.netmask, info.server_address, info.mtu, info.server_rsd_port);
}

// Both addresses are required strings. A missing netmask becomes an empty string, a missing MTU
// 1500 and a missing port 0. The first problem found ends the parse.
Result<TunnelInfo> parse_reply(std::span<const std::uint8_t> body, Carrier carrier) {
  // The final false makes a syntax error come back as a discarded value instead of an exception.
  // An empty body and extra bytes after the value count as syntax errors.
  const auto value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded())
    return std::unexpected(DeviceError::json("CDTunnel handshake response is not one JSON value"));
  // Logged before the fields are checked, so a reply refused below can still be seen in the log.
  LOG_DEBUG(target(carrier), "CDTunnel handshake response: {}", reply_text(value, carrier));

  // Present but not an object, it holds no address.
  const auto* parameters = member(value, "clientParameters");
  if (parameters == nullptr) return std::unexpected(missing("clientParameters"));
  const auto* address = text_member(*parameters, "address");
  if (address == nullptr) return std::unexpected(missing("client address"));
  auto mtu = sixteen_bits(member(*parameters, "mtu"), 1500, "MTU");
  if (!mtu) return error_of(mtu);
  const auto* server = text_member(value, "serverAddress");
  if (server == nullptr) return std::unexpected(missing("serverAddress"));
  auto port = sixteen_bits(member(value, "serverRSDPort"), 0, "serverRSDPort");
  if (!port) return error_of(port);
  const auto* netmask = text_member(*parameters, "netmask");

  TunnelInfo info{*address, netmask != nullptr ? *netmask : std::string(), *server, *mtu, *port};
  LOG_DEBUG(target(carrier), "CDTunnel established: {}", debug(info));
  return info;
}

// One limit covers the write and all the reads together, so a peer that trickles its reply gains
// no extra time.
asio::awaitable<Result<TunnelInfo>> client_handshake(DeviceSocket& stream, Carrier carrier) {
  co_return co_await platform::async::with_timeout(kHandshakeTimeout, handshake(stream, carrier),
                                                   DeviceError::timeout());
}

Result<TunnelEndpoints> endpoints(const TunnelInfo& info) {
  std::error_code ec;
  const auto host = asio::ip::make_address(info.client_address, ec);
  if (ec) return std::unexpected(DeviceError::addr_parse_error("invalid IP address syntax"));
  const auto peer = asio::ip::make_address(info.server_address, ec);
  if (ec) return std::unexpected(DeviceError::addr_parse_error("invalid IP address syntax"));
  // One tunnel has one IP version, and the MTU minimum below is chosen from the client address
  // alone, so a mixed pair has to be refused first.
  if (host.is_v6() != peer.is_v6())
    return std::unexpected(DeviceError::unexpected_response(
        "client and server addresses of different IP versions in CDTunnel handshake response"));
  const std::uint16_t minimum = host.is_v6() ? 1280 : 576;
  if (info.mtu < minimum)
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("MTU {} is below the IPv{} minimum of {} in CDTunnel handshake response", info.mtu,
                    host.is_v6() ? 6 : 4, minimum)));
  // The minimum keeps this subtraction from wrapping: an MTU of 50 would become 65526. Accepted
  // values give at least 516 for IPv4 and 1220 for IPv6, and 1500 gives 1440.
  return TunnelEndpoints{host, peer, static_cast<std::uint16_t>(info.mtu - 60)};
}

}  // namespace quorlet::tunnel
