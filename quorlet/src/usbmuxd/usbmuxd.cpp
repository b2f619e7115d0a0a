/*
 * Speaks the usbmuxd protocol, in which each packet is a sixteen-byte little-endian header
 * followed by a property list. UsbmuxdAddr::connect opens a local or TCP socket and wraps it in a
 * UsbmuxdConnection, whose requests go through exchange: encode, write, read and decode under one
 * watchdog. Two requests use up the connection when they succeed. listen moves it into a stream of
 * notices, and connect_to_device hands its socket to a DeviceConnection, so further requests need
 * a new connection.
 */
#include "quorlet/usbmuxd/usbmuxd.h"

#include <sys/un.h>

#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "device_text.h"
#include "log_redaction.h"
#include "platform/bytes/byte_reader.h"
#include "platform/bytes/byte_writer.h"
#include "platform/log/log.h"
#include "platform/plist/reader.h"
#include "quorlet/plist_text.h"
#include "quorlet/stall_watchdog.h"

namespace quorlet::usbmuxd {
namespace {

constexpr std::string_view kLogTarget = "quorlet::usbmuxd";
// This and the message type below go into outgoing headers. The version, message and tag of an
// incoming header are not compared with anything.
constexpr std::uint32_t kPacketVersion = 1;
constexpr std::uint32_t kPlistMessage = 8;

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep the address's own colons apart from the one before the port, and
  // UsbmuxdAddr::parse accepts the same form.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// One packet's header and payload, read under `watchdog`; the header's first `have` bytes are already in `header`. A
// header that announces a packet we do not take sets `refused` and nothing more is read.
asio::awaitable<std::error_code> read_packet_bytes(DeviceSocket& socket, StallWatchdog& watchdog,
                                                   std::array<std::uint8_t, kPacketHeaderSize>& header,
                                                   std::size_t have, std::vector<std::uint8_t>& payload,
                                                   std::optional<DeviceError>& refused) {
  if (auto ec = co_await read_exact(socket, std::span(header).subspan(have), watchdog)) co_return ec;
  auto size = decode_packet_header(header);
  if (!size) {
    // A refusal is not an I/O failure, so it travels beside an empty error code and packet_of
    // sorts the two out. The announced payload stays unread, which leaves the stream in the middle
    // of a packet.
    refused = std::move(size.error());
    co_return std::error_code{};
  }
  LOG_DEBUG(kLogTarget, "Reading {} bytes from muxer", *size);
  // decode_packet_header has already held the size to kMaxPacketPayload, so a peer cannot force a
  // larger allocation.
  payload.resize(*size);
  co_return co_await read_exact(socket, payload, watchdog);
}

// Joins the write and the read into one awaitable so that exchange can put both under a single
// watchdog. The arguments are references and views into the caller's frame, which must stay alive
// until this ends.
asio::awaitable<std::error_code> write_then_read_packet(DeviceSocket& socket, std::span<const std::uint8_t> request,
                                                        StallWatchdog& watchdog, std::vector<std::uint8_t>& payload,
                                                        std::optional<DeviceError>& refused) {
  if (auto ec = co_await write_all(socket, request, watchdog)) co_return ec;
  std::array<std::uint8_t, kPacketHeaderSize> header{};
  co_return co_await read_packet_bytes(socket, watchdog, header, 0, payload, refused);
}

// The packet read by a transfer that ended with `io_error` (or none) and `refused`.
Result<platform::plist::Dictionary> packet_of(std::error_code io_error, std::optional<DeviceError> refused,
                                              std::span<const std::uint8_t> payload) {
  // The I/O error is tested first because the payload may be partly filled after one. Only a
  // transfer with neither error nor refusal has a whole packet to decode.
  if (io_error) return std::unexpected(stream_failure(io_error));
  if (refused) return std::unexpected(std::move(*refused));
  auto dict = decode_packet_payload(payload);
  if (dict) LOG_DEBUG(kLogTarget, "Read from muxer: {}", pretty_print_dictionary(*dict, is_secret_key));
  return dict;
}

}  // namespace

UsbmuxdAddr UsbmuxdAddr::platform_default() { return UsbmuxdAddr(UnixSocket{"/var/run/usbmuxd"}); }

// Accepts "UNIX:" with a path, or an IP address and port. The host must be a literal address,
// since no name lookup takes place.
Result<UsbmuxdAddr> UsbmuxdAddr::parse(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected(DeviceError::addr_parse_error(fmt::format("{:?}: {}", text, why)));
  };
  // Tested first, since a socket path may itself contain colons and must not be split at one.
  if (text.starts_with("UNIX:")) {
    std::string path(text.substr(5));
    if (path.empty()) return invalid("empty socket path");
    return UsbmuxdAddr(UnixSocket{std::move(path)});
  }
  // Searching from the end leaves an IPv6 address's own colons in the host: "[::1]:80" splits into
  // "[::1]" and "80", and the brackets are dropped below.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("expected host:port or UNIX:/path");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports empty text and values above 65535 through ec, while the end test refuses
  // trailing characters as in "80x". Port 0 parses but cannot be connected to.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0) return invalid("invalid port");
  std::error_code address_error;
  const auto address = asio::ip::make_address(std::string(host), address_error);
  if (address_error) return invalid("invalid IP address");
  return UsbmuxdAddr(TcpSocket{asio::ip::tcp::endpoint(address, port)});
}

std::string UsbmuxdAddr::debug() const {
  if (const auto* tcp = std::get_if<TcpSocket>(&where_))
    return fmt::format("TcpSocket({})", endpoint_text(tcp->endpoint));
  return fmt::format("UnixSocket({:?})", std::get<UnixSocket>(where_).path);
}

// Opens a new socket on each call and leaves the address unchanged, so one address can serve many
// connections. The tag is stored in the connection and written into the header of its requests.
asio::awaitable<Result<UsbmuxdConnection>> UsbmuxdAddr::connect(std::uint32_t tag) const {
  auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  if (const auto* tcp = std::get_if<TcpSocket>(&where_)) {
    asio::ip::tcp::socket socket(executor);
    // redirect_error puts a failed connect into ec instead of throwing, so it can be returned as a
    // Result.
    co_await socket.async_connect(tcp->endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(DeviceError::socket(ec));
    co_return UsbmuxdConnection(make_tcp_socket(std::move(socket)), tag);
  }
  const std::string& path = std::get<UnixSocket>(where_).path;
  // asio throws for a path longer than a socket address holds; that is a failed connect like any other.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    co_return std::unexpected(DeviceError::socket(asio::error::name_too_long));
  asio::local::stream_protocol::socket socket(executor);
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(DeviceError::socket(ec));
  co_return UsbmuxdConnection(make_unix_socket(std::move(socket)), tag);
}

std::string ConnectionType::debug() const {
  if (std::holds_alternative<Usb>(kind)) return "Usb";
  if (const auto* network = std::get_if<Network>(&kind))
    return fmt::format("Network({})", network->address.to_string());
  return fmt::format("Unknown({:?})", device_text(std::get<Unknown>(kind).text));
}

// Serialises the payload first, because the header's length field depends on its size and counts
// the header too: 300 bytes of XML give a length of 316.
Result<UsbmuxdPacket> UsbmuxdPacket::create(const platform::plist::Dictionary& payload, std::uint32_t version,
                                            std::uint32_t message, std::uint32_t tag) {
  auto xml = plist_to_xml_bytes(payload);
  if (!xml) return std::unexpected(DeviceError::plist(std::move(xml.error().message)));
  // Refuses a total that does not fit in 32 bits. The largest payload let through brings the
  // length to exactly 0xFFFFFFFF; one byte more would wrap the cast below to 0.
  if (xml->size() >= std::size_t{0xFFFFFFFF} - kPacketHeaderSize + 1)
    return std::unexpected(DeviceError::integer_overflow());
  // Computed before the next statement moves the XML out.
  const auto length = static_cast<std::uint32_t>(xml->size() + kPacketHeaderSize);
  return UsbmuxdPacket{std::move(*xml), length, version, message, tag};
}

// Writes the four header fields in wire order, four bytes each, then the payload. header_length is
// written as it stands, so a packet built other than by create must already hold a matching value.
std::vector<std::uint8_t> usbmuxd_packet_to_bytes(const UsbmuxdPacket& packet) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kPacketHeaderSize + packet.payload.size());
  for (const std::uint32_t field : {packet.header_length, packet.version, packet.message, packet.tag}) {
    platform::bytes::append_le<std::uint32_t>(bytes, field);
  }
  bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
  return bytes;
}

// Returns the number of payload bytes still to be read, not the packet's length. A length of
// exactly 16 is valid and gives 0.
Result<std::uint32_t> decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize> header) {
  const std::uint32_t length = platform::bytes::load_le<std::uint32_t, 0>(header);
  // Must come before the subtraction, which is unsigned: a length of 10 would otherwise give
  // 4294967290.
  if (length < kPacketHeaderSize)
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("usbmuxd packet length {} is shorter than its 16-byte header", length)));
  const std::uint32_t payload = length - static_cast<std::uint32_t>(kPacketHeaderSize);
  if (payload > kMaxPacketPayload)
    return std::unexpected(DeviceError::unexpected_response(
        fmt::format("usbmuxd packet payload of {} bytes exceeds the maximum of {} bytes", payload, kMaxPacketPayload)));
  return payload;
}

// Fails for unreadable data and also for a property list whose top value is something else, such
// as an array, because callers look up keys straight away.
Result<platform::plist::Dictionary> decode_packet_payload(std::span<const std::uint8_t> payload) {
  auto value = platform::plist::read(payload);
  if (!value) return std::unexpected(DeviceError::plist(std::move(value.error().message)));
  platform::plist::Dictionary* dict = value->as_dict();
  if (!dict) return std::unexpected(DeviceError::plist("top-level value is not a dictionary"));
  return std::move(*dict);
}

Result<void> connect_result(const platform::plist::Dictionary& reply) {
  const platform::plist::Value* number = reply.find("Number");
  if (!number || !number->is_integer())
    return std::unexpected(DeviceError::unexpected_response("missing Number field in usbmuxd connect response"));
  // An integer that as_i64 cannot represent becomes -1, which matches no case and so ends as an
  // unknown code, together with unlisted ones such as 4 and 5.
  switch (number->as_i64().value_or(-1)) {
    case 0: return {};
    case 1: return std::unexpected(DeviceError::usbmuxd(UsbmuxdError::bad_command()));
    case 2: return std::unexpected(DeviceError::usbmuxd(UsbmuxdError::bad_device()));
    case 3: return std::unexpected(DeviceError::usbmuxd(UsbmuxdError::connection_refused()));
    case 6: return std::unexpected(DeviceError::usbmuxd(UsbmuxdError::bad_version()));
    default: return std::unexpected(DeviceError::unexpected_response("unknown usbmuxd connect error code"));
  }
}

UsbmuxdConnection::UsbmuxdConnection(DeviceSocketPtr socket, std::uint32_t tag)
    : socket_(std::move(socket)), tag_(tag) {}

// Does no I/O, and its callers run it before touching the socket, so a message that cannot be
// encoded sends nothing.
Result<std::vector<std::uint8_t>> UsbmuxdConnection::packet_bytes(const platform::plist::Dictionary& message) const {
  auto packet = UsbmuxdPacket::create(message, kPacketVersion, kPlistMessage, tag_);
  if (!packet) return error_of(packet);
  return usbmuxd_packet_to_bytes(*packet);
}

// Sends without waiting for an answer; the caller reads that with read_plist. The message is taken
// by value so that the coroutine owns it however long the write is suspended.
asio::awaitable<Result<void>> UsbmuxdConnection::write_plist(platform::plist::Dictionary message) {
  // A connection whose socket has been handed on reports an error here instead of dereferencing
  // null.
  if (!socket_) co_return std::unexpected(DeviceError::no_established_connection());
  auto bytes = packet_bytes(message);
  if (!bytes) co_return error_of(bytes);
  auto& socket = *socket_;
  // The lambda captures locals by reference, which holds because this coroutine keeps them alive
  // until the awaited transfer has finished.
  const auto ec = co_await with_reply_limits(
      socket, reply_limit, [&socket, &bytes](StallWatchdog& watchdog) { return write_all(socket, *bytes, watchdog); });
  if (ec) co_return std::unexpected(stream_failure(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<platform::plist::Dictionary>> UsbmuxdConnection::read_plist() { return read_packet(false); }

// open_ended_start is true when waiting for a notice, which may be long in coming, and false when
// a reply is due. It affects the wait for the first byte and nothing after it.
asio::awaitable<Result<platform::plist::Dictionary>> UsbmuxdConnection::read_packet(bool open_ended_start) {
  if (!socket_) co_return std::unexpected(DeviceError::no_established_connection());
  auto& socket = *socket_;
  std::array<std::uint8_t, kPacketHeaderSize> header{};
  std::size_t have = 0;
  std::vector<std::uint8_t> payload;
  std::optional<DeviceError> refused;
  if (open_ended_start) {
    // Devices come and go whenever they like, so a notice's first byte may take any time; from then on the
    // multiplexer is sending a packet, and the rest of it is a reply like any other.
    if (auto ec = co_await read_exact(socket, std::span(header).first(1))) co_return packet_of(ec, std::nullopt, {});
    // That byte is already in place at the front of header, so the read under the watchdog fetches
    // the other fifteen. Starting at 0 again would shift the header and misread its length.
    have = 1;
  }
  // A payload that never comes is the same stall as a header that never comes: one limit covers both, and the
  // packet must be whole within its deadline however it trickles.
  const auto ec = co_await with_reply_limits(socket, reply_limit, [&](StallWatchdog& watchdog) {
    return read_packet_bytes(socket, watchdog, header, have, payload, refused);
  });
  co_return packet_of(ec, std::move(refused), payload);
}

// Takes the next packet to arrive as the reply, without comparing tags. Requests on one connection
// must therefore run one after another, with no reply left unread.
asio::awaitable<Result<platform::plist::Dictionary>> UsbmuxdConnection::exchange(platform::plist::Dictionary request) {
  if (!socket_) co_return std::unexpected(DeviceError::no_established_connection());
  auto bytes = packet_bytes(request);
  if (!bytes) co_return error_of(bytes);
  auto& socket = *socket_;
  std::vector<std::uint8_t> payload;
  std::optional<DeviceError> refused;
  // The request and its reply under one watchdog: the stall limit each would have on its own, one deadline for both.
  const auto ec = co_await with_reply_limits(socket, reply_limit, [&](StallWatchdog& watchdog) {
    return write_then_read_packet(socket, *bytes, watchdog, payload, refused);
  });
  co_return packet_of(ec, std::move(refused), payload);
}

asio::awaitable<Result<std::vector<UsbmuxdDevice>>> UsbmuxdConnection::get_devices() {
  platform::plist::Dictionary request;
  request.insert("MessageType", "ListDevices");
  request.insert("ClientVersionString", "quorlet-rs");
  request.insert("kLibUSBMuxVersion", 3);
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return error_of(reply);
  auto response = ListDevicesResponse::from_dictionary(*reply);
  // The dictionary stage reports plain text, which is wrapped here as a property list error.
  if (!response) co_return std::unexpected(DeviceError::plist(std::move(response.error())));

  std::vector<UsbmuxdDevice> devices;
  // A device that from_entry refuses, such as a network device without an address, is left out and
  // the others are still returned. An entry malformed as a dictionary has already failed the whole
  // call above.
  for (DeviceListEntry& entry : response->device_list)
    if (auto device = UsbmuxdDevice::from_entry(std::move(entry))) devices.push_back(std::move(*device));
  co_return devices;
}

// On failure the connection stays with this object. On success it moves into the returned stream,
// because notices then arrive unasked and could be mistaken for replies to later requests.
asio::awaitable<Result<UsbmuxdListenStream>> UsbmuxdConnection::listen() {
  platform::plist::Dictionary request;
  request.insert("MessageType", "Listen");
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return error_of(reply);
  const platform::plist::Value* number = reply->find("Number");
  // Comparing the optional directly also turns away an integer that as_i64 cannot represent, since
  // an empty optional is not equal to 0.
  if (!number || !number->is_integer() || number->as_i64() != 0)
    co_return std::unexpected(DeviceError::unexpected_response("usbmuxd Listen request did not return success"));
  co_return UsbmuxdListenStream(std::move(*this));
}

// Returns an event, or an error once, and nullopt on each call after that error. Notices that
// cannot be used are logged and skipped, so one call may read several packets before it returns.
asio::awaitable<std::optional<Result<UsbmuxdListenEvent>>> UsbmuxdListenStream::next_listen_event() {
  while (!ended_) {
    auto message = co_await connection_.read_packet(true);
    if (!message) {
      // Set before the error is returned, so the next call ends at once instead of reading from a
      // failed stream.
      ended_ = true;
      co_return Result<UsbmuxdListenEvent>(error_of(message));
    }
    const platform::plist::Value* type = message->find("MessageType");
    if (!type || !type->as_string()) {
      LOG_WARN(kLogTarget, "Received malformed message during listen (no MessageType)");
      // Skipping is possible because read_packet has consumed the whole packet, which leaves the
      // stream at the start of the next one.
      continue;
    }
    const std::string& kind = *type->as_string();
    if (kind == "Attached") {
      // The notice itself has the shape of a device list entry, so the whole message is passed on
      // and its MessageType is ignored there.
      auto entry = DeviceListEntry::from_dictionary(*message);
      if (!entry) {
        LOG_WARN(kLogTarget, "Received malformed message during listen (no device props and ID)");
        continue;
      }
      auto device = UsbmuxdDevice::from_entry(std::move(*entry));
      if (!device) {
        LOG_WARN(kLogTarget, "Failed to convert props into usbmuxd device: {}", device.error().debug());
        continue;
      }
      co_return UsbmuxdListenEvent{UsbmuxdListenEvent::Attached{std::move(*device)}};
    }
    if (kind == "Detached") {
      const platform::plist::Value* id = message->find("DeviceID");
      const auto device_id = id ? id->as_u64() : std::nullopt;
      if (!device_id) {
        LOG_DEBUG(kLogTarget, "Device detached (unknown ID)");
        // Without an ID the caller could not tell which device left, so no event is produced.
        continue;
      }
      co_return UsbmuxdListenEvent{UsbmuxdListenEvent::Detached{static_cast<std::uint32_t>(*device_id)}};
    }
    // Reached by kinds other than the two above; the loop then goes on to the next notice.
    LOG_WARN(kLogTarget, "Received unexpected message type during listen: {}", device_text(kind));
  }
  co_return std::nullopt;
}

asio::awaitable<Result<PairingFile>> UsbmuxdConnection::get_pair_record(std::string udid) {
  // Logged here because udid is moved into the request below.
  LOG_DEBUG(kLogTarget, "Getting pair record for {}", udid);
  platform::plist::Dictionary request;
  request.insert("MessageType", "ReadPairRecord");
  request.insert("PairRecordID", std::move(udid));
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return error_of(reply);
  const platform::plist::Value* data = reply->find("PairRecordData");
  // The record must be a data value; a string under the same key is treated as missing. Reading
  // its content is left to PairingFile::from_bytes, whose failure becomes this call's result.
  if (!data || !data->as_data())
    co_return std::unexpected(DeviceError::unexpected_response("missing PairRecordData in pair record response"));
  co_return PairingFile::from_bytes(*data->as_data());
}

asio::awaitable<Result<std::string>> UsbmuxdConnection::get_buid() {
  platform::plist::Dictionary request;
  request.insert("MessageType", "ReadBUID");
  auto reply = co_await exchange(std::move(request));
  if (!reply) co_return error_of(reply);
  const platform::plist::Value* buid = reply->find("BUID");
  // A missing key and a value that is not a string give the same error.
  if (!buid || !buid->as_string())
    co_return std::unexpected(DeviceError::unexpected_response("missing BUID string in ReadBUID response"));
  co_return *buid->as_string();
}

// Takes the connection by value because success turns its socket into a plain byte stream to the
// device's port, with no more usbmuxd packets on it. On failure the connection ends with this
// call, so another attempt needs a new one.
asio::awaitable<Result<DeviceConnection>> UsbmuxdConnection::connect_to_device(UsbmuxdConnection connection,
                                                                               std::uint32_t device_id,
                                                                               std::uint16_t port, std::string label) {
  LOG_DEBUG(kLogTarget, "Connecting to device {} on port {}", device_id, port);
  platform::plist::Dictionary request;
  request.insert("MessageType", "Connect");
  request.insert("DeviceID", std::uint64_t{device_id});
  // usbmuxd expects the port in network byte order inside an ordinary integer, so on a
  // little-endian host port 80 (0x0050) goes out as 20480 (0x5000).
  request.insert("PortNumber", std::uint64_t{swap_port(port)});
  auto reply = co_await connection.exchange(std::move(request));
  if (!reply) co_return error_of(reply);
  // The socket may be handed over only after a Number of 0; with other codes it is not connected
  // to the device, and the bytes on it would still be usbmuxd's.
  if (auto result = connect_result(*reply); !result) co_return error_of(result);
  co_return DeviceConnection(std::move(connection.socket_), std::move(label));
}

}  // namespace quorlet::usbmuxd
