// The multiplexer client against a scripted peer: packet bytes, request dictionaries, replies, notices and the
// conversion of device entries (including their raw socket-address bytes).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/plist/reader.h"
#include "quorlet/plist_text.h"
#include "quorlet/provider.h"
#include "quorlet/usbmuxd/usbmuxd.h"
#include "stream_pair.h"
#include "support/log_capture.h"
#include "support/plist_keys.h"

namespace {

using namespace quorlet::usbmuxd;
using quorlet::DeviceErrorKind;
using streamtest::Bytes;
using streamtest::run;
using streamtest::StreamPair;

// The result is dereferenced without a check, so a value that cannot be written as XML is a
// mistake in the test and not a case it covers.
Bytes xml(const platform::plist::Value& value) { return *quorlet::plist_to_xml_bytes(value); }

// Frames a payload as the peer would: four 32-bit words, least significant byte first, holding the
// total length, version, type and tag, then the payload. The length counts the 16 header bytes as
// well, so a 300-byte payload gives 316, written 3C 01 00 00. The defaults are the version and
// type the client's own requests are expected to carry.
Bytes packet(const Bytes& payload, std::uint32_t version = 1, std::uint32_t type = 8, std::uint32_t tag = 0) {
  Bytes out;
  for (std::uint32_t v : {static_cast<std::uint32_t>(payload.size() + 16), version, type, tag})
    for (int shift : {0, 8, 16, 24}) out.push_back(static_cast<std::uint8_t>(v >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes packet(const platform::plist::Dictionary& payload) { return packet(xml(payload)); }

// Inverse of the word layout in packet(). The top byte is widened to an unsigned type before its
// shift, because a byte of 0x80 or more moved up 24 places does not fit a signed int; the lower
// three shifts do fit. The caller must supply four bytes from `at` on.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Reads one packet the client sent: its header fields and its payload as a dictionary.
struct Sent {
  // Declared in wire order, since the aggregate initialisers that build a Sent pass the words at
  // offsets 0, 4, 8 and 12 by position. The length includes the header.
  std::uint32_t length, version, type, tag;
  platform::plist::Dictionary payload;
};
// Takes the header first because only its length word tells how much payload follows. A call
// consumes exactly one request, so a test that makes several requests on one connection has to
// call this once per request, or a later check will look at an earlier packet.
Sent received_packet(StreamPair& pair) {
  const Bytes header = pair.received(16);
  const Bytes payload = pair.received(le32(header, 0) - 16);
  auto value = platform::plist::read(payload);
  return {le32(header, 0), le32(header, 4), le32(header, 8), le32(header, 12), *value->as_dict()};
}

// Pins the exact bytes on the wire, first without a tag and then with one, using a payload padded
// to a known size.
TEST(UsbmuxdPacket, HeaderOfA300BytePayload) {
  // Measures the document around an empty string, then fills the rest with a letter that needs no
  // XML escaping, so the request comes to 300 bytes. The assertion stops the test if the writer
  // treats empty and filled strings differently.
  const std::size_t base = xml(platform::plist::Dictionary{{"MessageType", ""}}).size();
  const platform::plist::Dictionary request{{"MessageType", std::string(300 - base, 'L')}};
  ASSERT_EQ(xml(request).size(), 300u);

  // The three numbers are version, type and tag, which become the second, third and fourth header
  // words.
  auto untagged = UsbmuxdPacket::create(request, 1, 8, 0);
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->header_length, 316u);
  const Bytes bytes = usbmuxd_packet_to_bytes(*untagged);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16),
            (Bytes{0x3C, 0x01, 0, 0, 0x01, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.end()), xml(request));

  // A tag of 7 may change bytes 12 to 15 and nothing else, so the ranges on both sides of the tag
  // are compared with the untagged packet.
  const Bytes tagged = usbmuxd_packet_to_bytes(*UsbmuxdPacket::create(request, 1, 8, 7));
  EXPECT_EQ(Bytes(tagged.begin() + 12, tagged.begin() + 16), (Bytes{0x07, 0, 0, 0}));
  EXPECT_TRUE(std::equal(tagged.begin(), tagged.begin() + 12, bytes.begin()));
  EXPECT_TRUE(std::equal(tagged.begin() + 16, tagged.end(), bytes.begin() + 16));
}

// The accepted range for the length word runs from 16, a bare header, to kMaxPacketPayload + 16.
// The decoder works on the 16 header bytes alone, so a bad length is refused before a payload
// buffer could be sized from it.
TEST(UsbmuxdPacket, HeaderLengthIsCheckedBeforeAnythingIsRead) {
  const auto header = [](std::uint32_t length) {
    std::array<std::uint8_t, 16> h{};
    for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(length >> (8 * i));
    return h;
  };
  // Values under 16 matter because subtracting the header size from them in unsigned arithmetic
  // would wrap: 8 - 16 becomes 4294967288. The last value is one byte over the largest permitted
  // packet.
  for (std::uint32_t bad : {0u, 8u, 15u, 0xFFFFFFFFu, kMaxPacketPayload + 17}) {
    const auto size = decode_packet_header(header(bad));
    ASSERT_FALSE(size) << bad;
    EXPECT_EQ(size.error().kind(), DeviceErrorKind::UnexpectedResponse) << bad;
  }
  // The decoder returns the payload size, not the packet size. Zero is a valid answer here; an
  // empty payload is turned down later, when it is parsed as a property list.
  EXPECT_EQ(decode_packet_header(header(16)), 0u);
  EXPECT_EQ(decode_packet_header(header(kMaxPacketPayload + 16)), kMaxPacketPayload);
}

// The port's two bytes change places before it goes into a Connect request: 62078 is 0xF27E, which
// becomes 0x7EF2, or 32498. That same 32498 is expected as PortNumber in the connect tests below.
TEST(UsbmuxdPacket, PortNumberIsByteSwapped) {
  EXPECT_EQ(swap_port(62078), 32498);
  EXPECT_EQ(swap_port(0x0102), 0x0201);
  EXPECT_EQ(swap_port(0), 0);
  EXPECT_EQ(swap_port(0xFFFF), 0xFFFF);
}

// Maps the Number of a Connect reply to a result. Codes with a known meaning become Usbmuxd errors
// with their own text, while other integers and absent or non-integer values become
// UnexpectedResponse.
TEST(UsbmuxdPacket, ConnectResultCodes) {
  struct Case {
    platform::plist::Dictionary reply;
    // No value here means that the reply counts as success.
    std::optional<DeviceErrorKind> kind;
    std::string text;
  };
  // Number 4 is a gap among the known codes. The value 2^63 fits only an unsigned 64-bit integer,
  // and its low 32 bits are all zero, so a reader that narrowed it would take it for success. The
  // text "0" is reported as a missing field and is not converted.
  const std::vector<Case> cases = {
      {{{"Number", 0}}, std::nullopt, ""},
      {{{"Number", 1}}, DeviceErrorKind::Usbmuxd, "bad command"},
      {{{"Number", 2}}, DeviceErrorKind::Usbmuxd, "bad device"},
      {{{"Number", 3}}, DeviceErrorKind::Usbmuxd, "device refused connection"},
      {{{"Number", 6}}, DeviceErrorKind::Usbmuxd, "usb bad version"},
      {{{"Number", 4}},
       DeviceErrorKind::UnexpectedResponse,
       "unexpected response from device: unknown usbmuxd connect error code"},
      {{{"Number", -1}},
       DeviceErrorKind::UnexpectedResponse,
       "unexpected response from device: unknown usbmuxd connect error code"},
      {{{"Number", std::uint64_t{1} << 63}},
       DeviceErrorKind::UnexpectedResponse,
       "unexpected response from device: unknown usbmuxd connect error code"},
      {{},
       DeviceErrorKind::UnexpectedResponse,
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {{{"Number", "0"}},
       DeviceErrorKind::UnexpectedResponse,
       "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  for (const auto& c : cases) {
    const auto result = connect_result(c.reply);
    if (!c.kind) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind(), *c.kind);
    EXPECT_EQ(result.error().message(), c.text);
  }
}

// Turns two digits at a time into a byte, so "1C17" gives 0x1C, 0x17. A single digit left over at
// the end is dropped, and a character that is not a hex digit can make std::stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The id 9 and this serial are the values the layout test expects to find again in a converted
// device.
DeviceListEntry network_entry(std::optional<Bytes> address) {
  return DeviceListEntry{9, DeviceProperties{"Network", std::move(address), "00008110-000A"}};
}

// Feeds raw socket-address bytes through the conversion. Two layouts are accepted: one starts with
// the family byte, the other with a length byte (0x10 or 0x1C) followed by the family.
TEST(UsbmuxdDevice, NetworkAddressLayouts) {
  auto& log = testsupport::LogCapture::instance();
  // Sixteen hex digits, which make the eight trailing bytes of a 16-byte IPv4 socket address.
  const std::string zeros8(16, '0');
  const std::string v6 = "fe800000000000001c2a3bfffe4c5d6e";
  struct Case {
    std::string bytes;
    std::string type;     // debug form of the resulting type, or empty when the conversion fails
    std::string failure;  // the UnexpectedResponse text
    std::string warning;
  };
  // In the first row 02 is the family and the address is at bytes 4 to 7: C0 A8 01 05 is
  // 192.168.1.5. IPv6 rows hold the address at bytes 8 to 23 and need 28 bytes in all, so dropping
  // the last four leaves 24 and fails. An unfamiliar family is not an error: it yields an Unknown
  // type naming the byte, plus a warning. A buffer that is too short does fail.
  const std::vector<Case> cases = {
      {"0200F27EC0A80105" + zeros8, "Network(192.168.1.5)", "", ""},
      {"0200F27EC0A80105" + zeros8.substr(0, 8), "", "IPv4 network address too short, expected 16 bytes",
       "IPv4 address is less than 16 bytes"},
      {"1002F27E0A000002" + zeros8, "Network(10.0.0.2)", "", ""},
      {"1003F27E0A000002" + zeros8, "Unknown(\"Network 03\")", "",
       "Expected IPv4 family (02) but got 03 for length 0x10"},
      {"1C17F27E00000000" + v6 + "00000000", "Network(fe80::1c2a:3bff:fe4c:5d6e)", "", ""},
      {"1700F27E00000000" + v6 + "00000000", "Network(fe80::1c2a:3bff:fe4c:5d6e)", "", ""},
      {"1700F27E00000000" + v6, "", "IPv6 network address too short, expected 28 bytes",
       "IPv6 address is less than 28 bytes"},
      {"1C1EF27E00000000" + v6 + "00000000", "Unknown(\"Network 1E\")", "",
       "Expected IPv6 family (17) but got 1E for length 0x1C"},
      {"0A00000000000000", "Unknown(\"Network 0A\")", "", "Unknown IP address protocol: 0A"},
      {"02000000000000", "", "network address too short, expected at least 8 bytes", "Device address bytes len < 8"},
  };
  for (const auto& c : cases) {
    // The capture is shared between rows and tests, so it is emptied first; otherwise a warning
    // from an earlier row could satisfy or spoil the check for exactly one event.
    log.clear();
    const auto device = UsbmuxdDevice::from_entry(network_entry(hex(c.bytes)));
    if (c.type.empty()) {
      ASSERT_FALSE(device) << c.bytes;
      EXPECT_EQ(device.error().text(), c.failure) << c.bytes;
    } else {
      ASSERT_TRUE(device) << c.bytes << ": " << device.error().debug();
      EXPECT_EQ(device->connection_type.debug(), c.type) << c.bytes;
      EXPECT_EQ(device->udid, "00008110-000A");
      EXPECT_EQ(device->device_id, 9u);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.one_event(c.warning, platform::log::Level::Warn, "quorlet::usbmuxd::des")) << c.bytes;
    }
  }

  log.clear();
  // An absent address is told apart from a short one: it has its own error text and its own
  // warning.
  const auto missing = UsbmuxdDevice::from_entry(network_entry(std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "network device missing NetworkAddress field");
  EXPECT_EQ(log.matching("Device is network attached, but has no network info").size(), 1u);
}

// The three address bytes would be too short for a network device, yet the USB entry converts, so
// the address is not examined for that type. The type name is matched by case: "usb" is kept as an
// Unknown type and not folded into Usb.
TEST(UsbmuxdDevice, ConnectionTypesOtherThanNetwork) {
  const auto usb = UsbmuxdDevice::from_entry({1, {"USB", Bytes{1, 2, 3}, "u1"}});
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->connection_type.debug(), "Usb");
  const auto lower = UsbmuxdDevice::from_entry({2, {"usb", std::nullopt, "u2"}});
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->connection_type, (ConnectionType{ConnectionType::Unknown{"usb"}}));
  EXPECT_EQ(lower->connection_type.debug(), "Unknown(\"usb\")");
}

// Each row spoils one thing in an otherwise good entry, so the message can be tied to that key or
// value. NetworkAddress may be left out, as good_props does, but when present it has to be data.
TEST(UsbmuxdRecords, EntryMappingNamesTheFaultyKey) {
  const platform::plist::Dictionary good_props{{"ConnectionType", "USB"}, {"SerialNumber", "abc"}};
  struct Case {
    platform::plist::Dictionary entry;
    std::string message;
  };
  // The id must fit 32 unsigned bits. The row with 1 << 32 is 4294967296, one past the limit, and
  // the check after the loop accepts 4294967295, the largest value allowed.
  const std::vector<Case> cases = {
      {{{"Properties", good_props}}, "missing field `DeviceID`"},
      {{{"DeviceID", 1}}, "missing field `Properties`"},
      {{{"DeviceID", 1}, {"Properties", platform::plist::Dictionary{{"ConnectionType", "USB"}}}},
       "missing field `SerialNumber`"},
      {{{"DeviceID", 1}, {"Properties", platform::plist::Dictionary{{"SerialNumber", "abc"}}}},
       "missing field `ConnectionType`"},
      {{{"DeviceID", "1"}, {"Properties", good_props}},
       "invalid type: string, expected an integer from 0 to 4294967295"},
      {{{"DeviceID", -1}, {"Properties", good_props}},
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295"},
      {{{"DeviceID", std::int64_t{1} << 32}, {"Properties", good_props}},
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295"},
      {{{"DeviceID", 1},
        {"Properties",
         platform::plist::Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", "abc"}, {"NetworkAddress", "x"}}}},
       "invalid type: string, expected data"},
      {{{"DeviceID", 1}, {"Properties", "USB"}}, "invalid type: string, expected a dictionary"},
  };
  for (const auto& c : cases) {
    const auto mapped = DeviceListEntry::from_dictionary(c.entry);
    ASSERT_FALSE(mapped) << c.message;
    EXPECT_EQ(mapped.error(), c.message);
  }
  const auto ok =
      DeviceListEntry::from_dictionary({{"DeviceID", std::uint64_t{4294967295u}}, {"Properties", good_props}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->device_id, 4294967295u);
}

// Two forms are understood: an IP address with a port, where IPv6 needs brackets, and "UNIX:"
// followed by a path.
TEST(UsbmuxdAddr, ParsesTheEnvironmentForms) {
  const auto v4 = UsbmuxdAddr::parse("127.0.0.1:27015");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->debug(), "TcpSocket(127.0.0.1:27015)");
  const auto v6 = UsbmuxdAddr::parse("[::1]:5000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->debug(), "TcpSocket([::1]:5000)");
  const auto unix_socket = UsbmuxdAddr::parse("UNIX:/tmp/mux.sock");
  ASSERT_TRUE(unix_socket);
  EXPECT_EQ(unix_socket->debug(), "UnixSocket(\"/tmp/mux.sock\")");
  EXPECT_EQ(UsbmuxdAddr::platform_default().debug(), "UnixSocket(\"/var/run/usbmuxd\")");

  // Parsing is strict: the port must be present, lie between 1 and 65535 and have nothing after
  // it. A host name is refused because the address part has to be a literal IP address.
  for (const char* bad : {"", "UNIX:", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "host:27015",
                          "127.0.0.1:27015x", "::1:5000x"}) {
    const auto parsed = UsbmuxdAddr::parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), DeviceErrorKind::AddrParseError) << bad;
  }
}

// A failure to reach the multiplexer has to come back as an error value of kind Socket, whatever
// the address form and whether the caller uses the address directly or goes through a provider.
TEST(UsbmuxdAddr, NothingListeningIsASocketError) {
  // Bind a port, then close it, so that nothing listens there.
  asio::io_context io;
  std::uint16_t port;
  {
    // Port 0 asks the system to choose a free port. The number is saved before the inner scope
    // ends, because leaving that scope closes the acceptor.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    port = acceptor.local_endpoint().port();
  }
  const auto connection = run(io, UsbmuxdAddr::parse(fmt::format("127.0.0.1:{}", port))->connect(0));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind(), DeviceErrorKind::Socket);
  EXPECT_EQ(connection.error().io_error(), std::error_code(asio::error::connection_refused));

  const auto missing_socket = run(io, UsbmuxdAddr(UsbmuxdAddr::UnixSocket{"/nonexistent/usbmuxd"}).connect(0));
  ASSERT_FALSE(missing_socket);
  EXPECT_EQ(missing_socket.error().kind(), DeviceErrorKind::Socket);
  // A Unix socket address has room for roughly a hundred bytes of path, so these 301 characters
  // cannot be stored in one. The attempt must still end as an ordinary Socket error and not as an
  // exception escaping from connect.
  const auto long_path = run(io, UsbmuxdAddr::parse("UNIX:/" + std::string(300, 'x'))->connect(0));
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().kind(), DeviceErrorKind::Socket);

  // Both provider calls need the multiplexer first, so with the closed port they report the same
  // kind of error as a direct connect.
  quorlet::UsbmuxdProvider provider(UsbmuxdAddr(UsbmuxdAddr::TcpSocket{{asio::ip::address_v4::loopback(), port}}), 1,
                                    "udid", 1, "label");
  EXPECT_EQ(run(io, provider.connect(62078)).error().kind(), DeviceErrorKind::Socket);
  EXPECT_EQ(run(io, provider.get_pairing_file()).error().kind(), DeviceErrorKind::Socket);
}

// Joins a client connection to a scripted peer in memory of one io_context. Most tests queue the
// peer's reply before making the request; the bytes wait in the stream until the client reads
// them.
class UsbmuxdConnectionTest : public ::testing::Test {
 protected:
  // The 3 is the tag that the request tests expect to find in the packet header.
  UsbmuxdConnectionTest() : pair(io), connection(pair.take_client(), 3) {}

  // The order of these members matters: they are constructed from top to bottom, the pair needs
  // the io_context and the connection takes its stream from the pair. Destruction runs the other
  // way, so the io_context outlives both.
  asio::io_context io;
  StreamPair pair;
  UsbmuxdConnection connection;
};

TEST_F(UsbmuxdConnectionTest, RepliesAreReadWhateverTheirHeaderSays) {
  // Version 0, type 1 and tag 99 all differ from what the client sends, and the reply is still
  // accepted. Of the header, just the length decides how a reply is read, and the tag is not
  // matched against the request.
  pair.send(packet(xml(platform::plist::Dictionary{{"Number", 0}}), 0, 1, 99));
  const auto odd_header = run(io, connection.read_plist());
  ASSERT_TRUE(odd_header) << odd_header.error().debug();
  EXPECT_EQ(*odd_header, (platform::plist::Dictionary{{"Number", 0}}));

  pair.send(packet(streamtest::python_plist("{'BUID': 'B-1'}")));
  const auto binary = run(io, connection.read_plist());
  ASSERT_TRUE(binary) << binary.error().debug();
  EXPECT_EQ(*binary, (platform::plist::Dictionary{{"BUID", "B-1"}}));

  // Both packets are framed correctly but hold no dictionary: one is empty, the other has an array
  // at its root. The second is read on the same connection after the first was refused, so a Plist
  // error leaves the stream at the start of the next packet.
  for (const Bytes& payload : {Bytes{}, xml(platform::plist::Array{})}) {
    pair.send(packet(payload));
    const auto refused = run(io, connection.read_plist());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DeviceErrorKind::Plist);
  }
}

TEST_F(UsbmuxdConnectionTest, EndOfStreamInsideTheHeaderIsEarlyEof) {
  // Ten zero bytes would give a length of 0 if they were judged at once. The expected Socket error
  // shows that the length is not looked at until all 16 header bytes have arrived.
  pair.send(Bytes(10, 0));
  pair.close_peer();
  const auto reply = run(io, connection.read_plist());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), DeviceErrorKind::Socket);
  ASSERT_FALSE(reply.error().causes().empty());
  EXPECT_EQ(reply.error().causes()[0], "early eof");
}

TEST_F(UsbmuxdConnectionTest, ARequestFailsWhenItsReplyStopsNotWhenTheWholeIsSlow) {
  // The limit is on time without a byte moving: a reply in three pieces 400 ms apart takes longer than the limit.
  connection.reply_limit = std::chrono::seconds(1);
  const Bytes reply = packet(platform::plist::Dictionary{{"BUID", "B-slow"}});
  // The cuts fall at byte 2, inside the length word, and at byte 20, four bytes into the payload,
  // so both the header read and the payload read have to survive a pause.
  asio::co_spawn(io, pair.send_slowly(reply, {2, 20}, std::chrono::milliseconds(400)), asio::detached);
  const auto slow = run(io, connection.get_buid());
  ASSERT_TRUE(slow) << slow.error().debug();
  EXPECT_EQ(*slow, "B-slow");

  // The header, then nothing.
  pair.send(Bytes(reply.begin(), reply.begin() + 16));
  const auto stalled = run(io, connection.get_buid());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), DeviceErrorKind::Timeout);
}

TEST(UsbmuxdDeadline, AReplyThatTricklesInEndsAtItsDeadlineWhileASlowOneIsRead) {
  const Bytes reply = packet(platform::plist::Dictionary{{"BUID", "B-trickled"}});
  using Read = std::function<asio::awaitable<quorlet::Result<void>>(UsbmuxdConnection&)>;
  const std::vector<std::pair<const char*, Read>> reads = {
      {"request",
       [](UsbmuxdConnection& connection) -> asio::awaitable<quorlet::Result<void>> {
         auto buid = co_await connection.get_buid();
         if (!buid) co_return error_of(buid);
         co_return quorlet::Result<void>{};
       }},
      {"read_plist",
       [](UsbmuxdConnection& connection) -> asio::awaitable<quorlet::Result<void>> {
         auto reply = co_await connection.read_plist();
         if (!reply) co_return error_of(reply);
         co_return quorlet::Result<void>{};
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    // The helper receives the reply bytes, a way to build a connection from its own stream pair,
    // and the read to be timed. No connection is carried over from one row to the next.
    streamtest::expect_whole_reply_deadline(
        reply, [](StreamPair& pair) { return UsbmuxdConnection(pair.take_client(), 3); }, read);
  }
}

TEST_F(UsbmuxdConnectionTest, ShortHeaderLengthFailsWithoutReadingMore) {
  // Length 8 and nothing else: a reader that tried to read a payload would wait here forever.
  pair.send(Bytes{8, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0});
  const auto reply = run(io, connection.read_plist());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), DeviceErrorKind::UnexpectedResponse);
}

TEST_F(UsbmuxdConnectionTest, ListDevicesRequestAndReply) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  // The first entry is a network device without an address. It fails conversion, so it is left out
  // with a warning and the list still succeeds with the USB device alone. The extra MessageType
  // inside an entry does no harm.
  const platform::plist::Dictionary reply{
      {"DeviceList",
       platform::plist::Array{
           platform::plist::Dictionary{
               {"DeviceID", 4},
               {"MessageType", "Attached"},
               {"Properties", platform::plist::Dictionary{{"ConnectionType", "Network"}, {"SerialNumber", "net"}}}},
           platform::plist::Dictionary{
               {"DeviceID", 5},
               {"Properties", platform::plist::Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", "usb"}}}}}}};
  pair.send(packet(reply));
  const auto devices = run(io, connection.get_devices());
  ASSERT_TRUE(devices) << devices.error().debug();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0], (UsbmuxdDevice{{ConnectionType::Usb{}}, "usb", 5}));
  EXPECT_EQ(log.matching("Device is network attached, but has no network info").size(), 1u);

  const Sent sent = received_packet(pair);
  EXPECT_EQ(sent.version, 1u);
  EXPECT_EQ(sent.type, 8u);
  EXPECT_EQ(sent.tag, 3u);
  EXPECT_EQ(sent.payload,
            (platform::plist::Dictionary{
                {"MessageType", "ListDevices"}, {"ClientVersionString", "quorlet-rs"}, {"kLibUSBMuxVersion", 3}}));
  // Looks at the sequence of the keys in the request, as well as at the contents compared above.
  EXPECT_EQ(testsupport::keys(sent.payload),
            (std::vector<std::string>{"MessageType", "ClientVersionString", "kLibUSBMuxVersion"}));
}

// An entry that lacks a required key spoils the whole list, even though the entry before it is
// good. This differs from a network device without an address, which is just left out.
TEST_F(UsbmuxdConnectionTest, ListDevicesFailuresAreWhole) {
  const platform::plist::Dictionary lacking_serial{
      {"DeviceList",
       platform::plist::Array{
           platform::plist::Dictionary{
               {"DeviceID", 5},
               {"Properties", platform::plist::Dictionary{{"ConnectionType", "USB"}, {"SerialNumber", "a"}}}},
           platform::plist::Dictionary{{"DeviceID", 6},
                                       {"Properties", platform::plist::Dictionary{{"ConnectionType", "USB"}}}}}}};
  pair.send(packet(lacking_serial));
  const auto failed = run(io, connection.get_devices());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DeviceErrorKind::Plist);
  EXPECT_NE(failed.error().causes().at(0).find("SerialNumber"), std::string::npos);

  // A reply with no DeviceList is an error, while the empty list sent next is a success with no
  // devices. All three requests share one connection, so the earlier failures did not disturb its
  // framing.
  pair.send(packet(platform::plist::Dictionary{{"Number", 0}}));
  const auto no_list = run(io, connection.get_devices());
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error().kind(), DeviceErrorKind::Plist);

  pair.send(packet(platform::plist::Dictionary{{"DeviceList", platform::plist::Array{}}}));
  const auto empty = run(io, connection.get_devices());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A text "0", another integer and an absent Number are all refusals. The loop reuses the
// connection, which shows that a refused listen() leaves it with its socket. Taking the sent
// packet in each round keeps the next round's check on its own request.
TEST_F(UsbmuxdConnectionTest, ListenNeedsIntegerZero) {
  for (const platform::plist::Dictionary& reply :
       {platform::plist::Dictionary{{"Number", "0"}}, platform::plist::Dictionary{{"Number", 1}},
        platform::plist::Dictionary{}}) {
    pair.send(packet(reply));
    const auto stream = run(io, connection.listen());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), "usbmuxd Listen request did not return success");
    EXPECT_EQ(received_packet(pair).payload, (platform::plist::Dictionary{{"MessageType", "Listen"}}));
  }
}

// Every packet is queued before listen() is called. The first serves as the reply to the request;
// the rest are notices, of which six must be skipped with a log line before the first event comes
// out.
TEST_F(UsbmuxdConnectionTest, NoticesSkipWhatCannotBeReadAndEndAfterAnError) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Result"}, {"Number", 0}}));
  const platform::plist::Dictionary usb_props{{"ConnectionType", "USB"}, {"SerialNumber", "u-7"}};
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Attached"}, {"DeviceID", 4}}));
  pair.send(packet(platform::plist::Dictionary{{"DeviceID", 4}}));
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Paired"}, {"DeviceID", 4}}));
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Odd\nforged line" + std::string(20000, 'x')}}));
  pair.send(packet(platform::plist::Dictionary{
      {"MessageType", "Attached"},
      {"DeviceID", 4},
      {"Properties", platform::plist::Dictionary{{"ConnectionType", "Network"}, {"SerialNumber", "n"}}}}));
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Detached"}, {"DeviceID", "5"}}));
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Detached"}, {"DeviceID", 5}}));
  pair.send(
      packet(platform::plist::Dictionary{{"MessageType", "Attached"}, {"DeviceID", 7}, {"Properties", usb_props}}));
  // The id is wider than 32 bits and is cut down to its low half: 0x100000009 is delivered as 9. A
  // text id, as in the notice with "5", is skipped instead.
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Detached"}, {"DeviceID", std::uint64_t{0x100000009}}}));
  // With the peer's output ended, the read after the last notice fails, which gives the test the
  // closing error it checks at the end.
  pair.end_peer_output();

  auto stream = run(io, connection.listen());
  ASSERT_TRUE(stream) << stream.error().debug();
  const auto first = run(io, stream->next_listen_event());
  // An item has two layers: an empty optional means the stream is over, and inside it a Result
  // holds either an event or the error that ended it. Both must be tested before the event is
  // reached through two dereferences.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (UsbmuxdListenEvent{UsbmuxdListenEvent::Detached{5}}));
  EXPECT_EQ(log.matching("Received malformed message during listen (no device props and ID)").size(), 1u);
  EXPECT_EQ(log.matching("Received malformed message during listen (no MessageType)").size(), 1u);
  EXPECT_EQ(log.matching("Received unexpected message type during listen: Paired").size(), 1u);
  // A multiplexer's word goes into the line bounded and with its line breaks replaced.
  const auto odd = log.matching("Received unexpected message type during listen: Odd?forged line");
  ASSERT_EQ(odd.size(), 1u);
  // The name sent was more than 20000 characters long, so a line this short shows that it was cut
  // before logging.
  EXPECT_LT(odd[0].message.size(), 1200u);
  EXPECT_EQ(log.matching("Failed to convert props into usbmuxd device: UnexpectedResponse").size(), 1u);
  EXPECT_EQ(log.matching("Device detached (unknown ID)").size(), 1u);

  const auto second = run(io, stream->next_listen_event());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (UsbmuxdListenEvent{UsbmuxdListenEvent::Attached{{{ConnectionType::Usb{}}, "u-7", 7}}}));
  const auto third = run(io, stream->next_listen_event());
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(**third, (UsbmuxdListenEvent{UsbmuxdListenEvent::Detached{9}}));

  // The failure is handed out once as an item, and the call after it finds the stream finished. A
  // caller can therefore loop until the optional is empty without seeing the same error again.
  const auto failure = run(io, stream->next_listen_event());
  ASSERT_TRUE(failure);
  ASSERT_FALSE(*failure);
  EXPECT_EQ(failure->error().kind(), DeviceErrorKind::Socket);
  EXPECT_FALSE(run(io, stream->next_listen_event()));
}

TEST_F(UsbmuxdConnectionTest, TheNoticeStreamOwnsTheConnectionItCameFrom) {
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Result"}, {"Number", 0}}));
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Detached"}, {"DeviceID", 5}}));
  // Moved into an optional so the connection can be destroyed while the stream is still in use.
  auto first = std::make_optional<UsbmuxdConnection>(std::move(connection));
  auto stream = run(io, first->listen());
  ASSERT_TRUE(stream) << stream.error().debug();
  // The connection that asked is left without a socket and may go.
  EXPECT_EQ(run(io, first->get_buid()).error().kind(), DeviceErrorKind::NoEstablishedConnection);
  first.reset();
  // This notice was queued before listen() was called, so reading the reply must not swallow the
  // bytes behind it.
  const auto event = run(io, stream->next_listen_event());
  ASSERT_TRUE(event && *event);
  EXPECT_EQ(**event, (UsbmuxdListenEvent{UsbmuxdListenEvent::Detached{5}}));
}

// The notice stream under short limits: a stall limit of `stall` for each notice once it has begun.
asio::awaitable<quorlet::Result<UsbmuxdListenStream>> listening(UsbmuxdConnection& connection, StreamPair& pair,
                                                                std::chrono::milliseconds stall) {
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Result"}, {"Number", 0}}));
  connection.reply_limit = stall;
  return connection.listen();
}

const platform::plist::Dictionary kDetachedFive{{"MessageType", "Detached"}, {"DeviceID", 5}};

TEST_F(UsbmuxdConnectionTest, ANoticeBegunAndNotFinishedEndsTheStreamByTheStallLimit) {
  using namespace std::chrono_literals;
  constexpr auto stall = 500ms;
  const Bytes notice = packet(kDetachedFive);
  // Stops after one byte of the header, after the complete header, and one byte short of the end,
  // so both reads are caught waiting.
  for (const std::size_t sent : {std::size_t{1}, std::size_t{16}, notice.size() - 1}) {
    SCOPED_TRACE(sent);
    // These locals hide the fixture's members of the same names. A stream that has ended cannot be
    // used again, so each length starts with a new one.
    asio::io_context io;
    StreamPair pair(io);
    UsbmuxdConnection connection(pair.take_client(), 0);
    auto stream = run(io, listening(connection, pair, stall));
    ASSERT_TRUE(stream) << stream.error().debug();
    pair.send(Bytes(notice.begin(), notice.begin() + static_cast<std::ptrdiff_t>(sent)));
    const auto [item, took] = streamtest::run_timed(io, stream->next_listen_event());
    ASSERT_TRUE(item);
    ASSERT_FALSE(*item);
    EXPECT_EQ(item->error().kind(), DeviceErrorKind::Timeout) << item->error().debug();
    // The lower bound shows that the stream did not give up early. The upper bound keeps the
    // result under the deadline for a whole reply, so it was the stall limit that ended it.
    EXPECT_GE(took, stall);
    EXPECT_LT(took, stall * quorlet::kWholeReplyStalls);
    EXPECT_FALSE(run(io, stream->next_listen_event()));
  }
}

// What ends the notice stream once a notice has begun, its header read a byte and then the rest: a length that
// cannot be taken, an empty payload, and the multiplexer leaving inside the header or the payload.
TEST_F(UsbmuxdConnectionTest, ANoticeThatCannotBeTakenEndsTheStreamWithWhatWasWrong) {
  const Bytes notice = packet(kDetachedFive);
  // Overwrites the four length bytes and leaves the rest of a good notice in place, so the length
  // is the one thing wrong with it.
  const auto with_length = [&](std::uint32_t length) {
    Bytes bytes = notice;
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes sent;
    // Where this is false the peer stays connected, so the error has to come from the bytes
    // themselves and not from the end of the stream.
    bool then_closed;
    DeviceErrorKind kind;
    const char* says;  // part of the error's text
  };
  const std::vector<Case> cases = {
      {"length 0", with_length(0), false, DeviceErrorKind::UnexpectedResponse, "length 0 is shorter than"},
      {"length 15", with_length(15), false, DeviceErrorKind::UnexpectedResponse, "length 15 is shorter than"},
      {"over the largest payload", with_length(kMaxPacketPayload + 17), false, DeviceErrorKind::UnexpectedResponse,
       "exceeds the maximum"},
      {"an empty payload", packet(Bytes{}), false, DeviceErrorKind::Plist, ""},
      {"closed after a byte", Bytes(notice.begin(), notice.begin() + 1), true, DeviceErrorKind::Socket, ""},
      {"closed inside the payload", Bytes(notice.begin(), notice.end() - 1), true, DeviceErrorKind::Socket, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    StreamPair pair(io);
    UsbmuxdConnection connection(pair.take_client(), 0);
    // Five seconds is far more than these cases need, which keeps a timeout from replacing the
    // error that each row expects.
    auto stream = run(io, listening(connection, pair, std::chrono::seconds(5)));
    ASSERT_TRUE(stream) << stream.error().debug();
    pair.send(c.sent);
    if (c.then_closed) pair.close_peer();
    const auto item = run(io, stream->next_listen_event());
    ASSERT_TRUE(item);
    ASSERT_FALSE(*item);
    EXPECT_EQ(item->error().kind(), c.kind) << item->error().debug();
    EXPECT_NE(item->error().debug().find(c.says), std::string::npos) << item->error().debug();
    EXPECT_FALSE(run(io, stream->next_listen_event()));
  }
}

TEST_F(UsbmuxdConnectionTest, ANoticeThatTricklesInEndsTheStreamAtTheDeadlineForTheWhole) {
  // A byte every 100 ms never lets the 500 ms stall limit pass; the whole notice would take several seconds more.
  using namespace std::chrono_literals;
  constexpr auto stall = 500ms;
  const Bytes notice = packet(kDetachedFive);
  // Guards the test's own premise. At 100 ms a byte the notice must need at least two seconds more
  // than the deadline, or it could arrive whole and the test would prove nothing. A shorter notice
  // would stop here.
  ASSERT_GT(100ms * static_cast<int>(notice.size()), stall * quorlet::kWholeReplyStalls + 2s);
  auto stream = run(io, listening(connection, pair, stall));
  ASSERT_TRUE(stream) << stream.error().debug();
  // Started detached so that it sends while the timed read below drives the same io_context.
  asio::co_spawn(io, pair.trickle(notice, 100ms), asio::detached);
  const auto [item, took] = streamtest::run_timed(io, stream->next_listen_event());
  ASSERT_TRUE(item);
  streamtest::expect_timeout_at(*item, took, stall * quorlet::kWholeReplyStalls);
  EXPECT_FALSE(run(io, stream->next_listen_event()));
}

TEST_F(UsbmuxdConnectionTest, ANoticeInPiecesWithinTheLimitsArrivesHoweverLongItWasWaitedFor) {
  // Nothing for longer than the deadline for a whole reply, then the notice in six pieces 150 ms apart: more than two
  // stall limits in all, each piece within one.
  using namespace std::chrono_literals;
  constexpr auto stall = 300ms;
  // The silence outlasts the deadline for a whole reply by 600 ms. The notice must still arrive,
  // so neither limit may start counting before its first byte.
  const auto quiet = stall * quorlet::kWholeReplyStalls + 600ms;
  const Bytes notice = packet(kDetachedFive);
  auto stream = run(io, listening(connection, pair, stall));
  ASSERT_TRUE(stream) << stream.error().debug();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
        co_await timer.async_wait(asio::use_awaitable);
        std::vector<std::size_t> cuts;
        // Five cuts at sixths of the length give six pieces. The five pauses of 150 ms between
        // them add up to 750 ms, more than two stall limits of 300 ms, while a single pause is
        // half of one.
        for (std::size_t k = 1; k < 6; ++k) cuts.push_back(notice.size() * k / 6);
        co_await pair.send_slowly(notice, cuts, 150ms);
      },
      asio::detached);
  const auto [item, took] = streamtest::run_timed(io, stream->next_listen_event());
  ASSERT_TRUE(item && *item) << (item ? item->error().debug() : "ended");
  EXPECT_EQ(**item, (UsbmuxdListenEvent{UsbmuxdListenEvent::Detached{5}}));
  EXPECT_GE(took, quiet + 2 * stall);
}

// Runs four requests over one connection, checking replies, log lines and error texts. A reply
// without PairRecordData is reported as missing that field; the Number it holds does not show in
// the error text.
TEST_F(UsbmuxdConnectionTest, PairRecordAndBuidReplies) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  const Bytes result = xml(platform::plist::Dictionary{{"MessageType", "Result"}, {"Number", 2}});
  pair.send(packet(result));
  const auto absent = run(io, connection.get_pair_record("u-1"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "missing PairRecordData in pair record response");
  EXPECT_EQ(received_packet(pair).payload,
            (platform::plist::Dictionary{{"MessageType", "ReadPairRecord"}, {"PairRecordID", "u-1"}}));
  // The byte count in the log is the payload's size without the 16 header bytes. The lines are
  // compared in full, along with their level and target.
  for (const std::string& line :
       {std::string("Getting pair record for u-1"), fmt::format("Reading {} bytes from muxer", result.size())}) {
    const auto events = log.matching(line);
    ASSERT_EQ(events.size(), 1u) << line;
    EXPECT_EQ(events[0].message, line);
    EXPECT_EQ(events[0].level, platform::log::Level::Debug);
    EXPECT_EQ(events[0].target, "quorlet::usbmuxd");
  }

  log.clear();
  // The two data bytes are valid as plist data but are not a pairing record, so this failure comes
  // from parsing the record and not from reading the reply.
  pair.send(packet(platform::plist::Dictionary{{"PairRecordData", platform::plist::Data{'n', 'o'}}}));
  const auto garbage = run(io, connection.get_pair_record("u-1"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text(), "failed to parse raw pairing file from bytes");
  // The record holds private keys: the log shows that a record came, never its bytes.
  const auto read = log.matching("Read from muxer: ");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].message.find("<redacted>"), std::string::npos);
  // 6E 6F is how the two bytes 'n' and 'o' would look in a hex dump.
  EXPECT_EQ(read[0].message.find("6E 6F"), std::string::npos);
  // Discards the second ReadPairRecord request, so that the next packet taken is the ReadBUID
  // request.
  received_packet(pair);

  pair.send(packet(platform::plist::Dictionary{{"BUID", "1234-ABCD"}}));
  EXPECT_EQ(run(io, connection.get_buid()), "1234-ABCD");
  EXPECT_EQ(received_packet(pair).payload, (platform::plist::Dictionary{{"MessageType", "ReadBUID"}}));
  // An integer BUID is treated like an absent one and is not turned into text.
  pair.send(packet(platform::plist::Dictionary{{"BUID", 5}}));
  EXPECT_EQ(run(io, connection.get_buid()).error().text(), "missing BUID string in ReadBUID response");
}

TEST_F(UsbmuxdConnectionTest, ConnectHandsTheStreamToADeviceConnection) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  pair.send(packet(platform::plist::Dictionary{{"MessageType", "Result"}, {"Number", 0}}));
  // Queued directly behind the reply, to show that the client stops reading at the packet's end.
  // Had it read further, these four bytes would be missing from the device connection.
  pair.send(Bytes{0, 0, 0, 0});
  // The connection is given up to this call: after success its stream carries the device service's
  // bytes and no more multiplexer packets. The label passes through to the result, while the udid
  // stays unset.
  auto device = run(io, UsbmuxdConnection::connect_to_device(std::move(connection), 7, 62078, "host-label"));
  ASSERT_TRUE(device) << device.error().debug();
  EXPECT_EQ(device->label, "host-label");
  EXPECT_FALSE(device->udid);
  const Sent sent = received_packet(pair);
  EXPECT_EQ(sent.tag, 3u);
  EXPECT_EQ(sent.payload,
            (platform::plist::Dictionary{{"MessageType", "Connect"}, {"DeviceID", 7}, {"PortNumber", 32498}}));
  // The log shows the port as the caller gave it, whereas the request carries the swapped 32498.
  EXPECT_TRUE(log.one_event("Connecting to device 7 on port 62078", platform::log::Level::Debug, "quorlet::usbmuxd"));
  // The bytes after the reply belong to the device's service.
  EXPECT_EQ(run(io, device->read_raw(4)), (Bytes{0, 0, 0, 0}));
}

TEST(UsbmuxdProviderConnect, ConnectPacketCarriesTheProvidersTagAndDevice) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::optional<Sent> sent;
  // Declared outside the coroutine so that the socket stays open after the coroutine has answered
  // and finished.
  asio::ip::tcp::socket peer(io);
  // A one-request multiplexer: reads the Connect packet, answers success, then stays connected.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        peer = co_await acceptor.async_accept(asio::use_awaitable);
        Bytes header(16);
        co_await asio::async_read(peer, asio::buffer(header), asio::use_awaitable);
        Bytes payload(le32(header, 0) - 16);
        co_await asio::async_read(peer, asio::buffer(payload), asio::use_awaitable);
        // Stored before the reply is written. The provider's connect cannot succeed without that
        // reply, so the record is complete by the time run() returns.
        sent = Sent{le32(header, 0), le32(header, 4), le32(header, 8), le32(header, 12),
                    *platform::plist::read(payload)->as_dict()};
        const Bytes reply = packet(platform::plist::Dictionary{{"MessageType", "Result"}, {"Number", 0}});
        co_await asio::async_write(peer, asio::buffer(reply), asio::use_awaitable);
      },
      asio::detached);

  // The arguments are the address, tag, udid, device id and label, in the order in which
  // describe() prints them.
  const quorlet::UsbmuxdProvider provider(UsbmuxdAddr(UsbmuxdAddr::TcpSocket{acceptor.local_endpoint()}), 7, "u-7", 7,
                                          "the-label");
  const auto connection = run(io, provider.connect(62078));
  ASSERT_TRUE(connection) << connection.error().debug();
  EXPECT_EQ(connection->label, "the-label");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->tag, 7u);
  EXPECT_EQ(sent->version, 1u);
  EXPECT_EQ(sent->type, 8u);
  EXPECT_EQ(sent->payload,
            (platform::plist::Dictionary{{"MessageType", "Connect"}, {"DeviceID", 7}, {"PortNumber", 32498}}));
}

// The udid contains quotes on purpose: the debug form must escape them, so that x in quotes is
// printed with a backslash before each quote. label() returns its text without quotes.
TEST(UsbmuxdProviderText, DebugFormAndLabel) {
  const quorlet::UsbmuxdProvider provider(*UsbmuxdAddr::parse("127.0.0.1:27015"), 7, "00008110-\"x\"", 7, "tallowick");
  EXPECT_EQ(provider.describe(),
            "UsbmuxdProvider { addr: TcpSocket(127.0.0.1:27015), tag: 7, udid: \"00008110-\\\"x\\\"\", device_id: 7, "
            "label: \"tallowick\" }");
  EXPECT_EQ(provider.label(), "tallowick");
}

}  // namespace
