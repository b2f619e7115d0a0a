// The CDTunnel handshake: the request on the wire, the reply's keys with their defaults and failures, the
// addresses a stack runs the tunnel with, and the handshake against devsim's CoreDeviceProxy.
#include "quorlet/tunnel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/log/bounded_text.h"
#include "quorlet/services/afc/file.h"
#include "quorlet/services/core_device_proxy.h"
#include "quorlet/services/house_arrest.h"
#include "quorlet/services/installation_proxy.h"
#include "quorlet/services/lockdown.h"
#include "quorlet/services/rsd_connect.h"
#include "quorlet/tcp/tcp.h"
#include "stream_pair.h"
#include "support/devsim.h"
#include "support/devsim_route.h"
#include "support/log_capture.h"
#include "velmoor/handle.h"

using namespace quorlet;
using namespace quorlet::tunnel;
using streamtest::Bytes;

namespace {

// Lays out one message as it travels on the wire: the magic, the body's size in two bytes with the
// high byte first, then the body. A body of 300 bytes gets 0x01 0x2C. The casts keep only the low
// 16 bits of the size, so a body above 65535 bytes would carry a length that does not match it.
Bytes packet(const std::string& body, const std::string& magic = "CDTunnel") {
  Bytes out(magic.begin(), magic.end());
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Hands over the bare JSON body, with neither magic nor length, so the cases below test the
// reading of keys apart from the framing. The carrier is left at its default.
Result<TunnelInfo> parse(const std::string& body) {
  return parse_reply({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
}

// One reply body and its outcome. When `expected` is set, `error` is ignored; when it is empty,
// `error` must be given, because the test compares a string with it and a null pointer cannot be
// compared that way.
struct ReplyCase {
  const char* name;
  std::string body;
  std::optional<TunnelInfo> expected;
  const char* error = nullptr;  // the display text (message and causes) of the failure
};

// Joins the message and its causes in order with ": ", so an expected text is written as one
// string and does not depend on where the message ends and the causes begin.
std::string text_of(const DeviceError& e) {
  std::string out = e.message();
  for (const auto& cause : e.causes()) out += ": " + cause;
  return out;
}

class Reply : public testing::TestWithParam<ReplyCase> {};

// The presence of `expected` picks the branch. Both branches stop at a failed ASSERT first, since
// reading the value of a failed result, or the error of a good one, would not be valid.
TEST_P(Reply, ReadsKeysWithDefaultsAndFailures) {
  const auto info = parse(GetParam().body);
  if (GetParam().expected) {
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(*info, *GetParam().expected);
  } else {
    ASSERT_FALSE(info);
    EXPECT_EQ(text_of(info.error()), GetParam().error);
  }
}

// Left without its closing brace on purpose: a case appends either "}" alone or further keys and
// then the brace, as in `,"serverRSDPort":70000}`. Used as it stands it is not valid JSON.
const std::string kMinimal = R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1")";

// An absent MTU, or one that is negative, fractional or text, falls back to 1500, and an absent
// port to 0. A whole number that is too large, such as 65536, is an error instead. The order of
// the checks shows too: with both addresses absent the client's is reported, and
// `clientParameters` given as text passes as present and then fails for its address. Spaces around
// the JSON value are accepted, other trailing text is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reply,
    testing::Values(
        ReplyCase{"minimal", kMinimal + "}", TunnelInfo{"fd00::2", "", "fd00::1", 1500, 0}},
        ReplyCase{
            "full",
            R"( {"clientParameters":{"address":"fd00::2","mtu":16000,"netmask":"ffff::"},"serverAddress":"fd00::1",
                      "serverRSDPort":58783,"type":"serverHandshakeResponse","extra":[1]} )",
            TunnelInfo{"fd00::2", "ffff::", "fd00::1", 16000, 58783}},
        ReplyCase{"negative mtu", R"({"clientParameters":{"address":"a","mtu":-5},"serverAddress":"b"})",
                  TunnelInfo{"a", "", "b", 1500, 0}},
        ReplyCase{"fractional mtu", R"({"clientParameters":{"address":"a","mtu":1400.5},"serverAddress":"b"})",
                  TunnelInfo{"a", "", "b", 1500, 0}},
        ReplyCase{"text mtu", R"({"clientParameters":{"address":"a","mtu":"1400"},"serverAddress":"b"})",
                  TunnelInfo{"a", "", "b", 1500, 0}},
        ReplyCase{"numeric netmask", R"({"clientParameters":{"address":"a","netmask":5},"serverAddress":"b"})",
                  TunnelInfo{"a", "", "b", 1500, 0}},
        ReplyCase{"mtu too large", R"({"clientParameters":{"address":"a","mtu":65536},"serverAddress":"b"})",
                  std::nullopt,
                  "unexpected response from device: MTU 65536 out of range in CDTunnel handshake response"},
        ReplyCase{"port too large", kMinimal + R"(,"serverRSDPort":70000})", std::nullopt,
                  "unexpected response from device: serverRSDPort 70000 out of range in CDTunnel handshake response"},
        ReplyCase{"array", "[1,2]", std::nullopt,
                  "unexpected response from device: missing clientParameters in CDTunnel handshake response"},
        ReplyCase{"no client parameters", R"({"serverAddress":"b"})", std::nullopt,
                  "unexpected response from device: missing clientParameters in CDTunnel handshake response"},
        ReplyCase{"client parameters a text", R"({"clientParameters":"x","serverAddress":"b"})", std::nullopt,
                  "unexpected response from device: missing client address in CDTunnel handshake response"},
        ReplyCase{"numeric address", R"({"clientParameters":{"address":5},"serverAddress":"b"})", std::nullopt,
                  "unexpected response from device: missing client address in CDTunnel handshake response"},
        ReplyCase{"neither address", R"({"clientParameters":{}})", std::nullopt,
                  "unexpected response from device: missing client address in CDTunnel handshake response"},
        ReplyCase{"no server address", R"({"clientParameters":{"address":"a"}})", std::nullopt,
                  "unexpected response from device: missing serverAddress in CDTunnel handshake response"},
        ReplyCase{"empty body", "", std::nullopt,
                  "JSON serialization failed: CDTunnel handshake response is not one JSON value"},
        ReplyCase{"trailing text", kMinimal + "} x", std::nullopt,
                  "JSON serialization failed: CDTunnel handshake response is not one JSON value"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in the name of a parameterized
      // case, so "negative mtu" becomes "negative_mtu". Names must also stay distinct after the
      // replacement.
      std::string name = info.param.name;
      for (auto& c : name)
        if (c == ' ') c = '_';
      return name;
    });

// One tunnel description and what `endpoints` makes of it. The fields of `info` are client
// address, netmask, server address, MTU and RSD port, in that order.
struct EndpointCase {
  const char* name;
  TunnelInfo info;
  std::uint16_t mss;  // 0: refused with `error`
  const char* error = nullptr;
};

class Endpoints : public testing::TestWithParam<EndpointCase> {};

// The client address becomes `host` and the server address `peer`; swapping them would fail here,
// as the two differ in each accepted case. Addresses are compared in parsed form, so their
// spelling plays no part.
TEST_P(Endpoints, ParsesAddressesAndRefusesTunnelsThatCannotCarry) {
  const auto out = endpoints(GetParam().info);
  if (GetParam().mss != 0) {
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out->mss, GetParam().mss);
    EXPECT_EQ(out->host, asio::ip::make_address(GetParam().info.client_address));
    EXPECT_EQ(out->peer, asio::ip::make_address(GetParam().info.server_address));
  } else {
    ASSERT_FALSE(out);
    EXPECT_EQ(text_of(out.error()), GetParam().error);
  }
}

// The segment size is the MTU less 60 bytes for both IP versions: 1500 gives 1440, and 576 gives
// 516 over IPv4. For IPv6 that is the 40-byte IP header plus the 20-byte TCP header. The limits
// are tested at their edge for IPv6, where 1280 passes and 1279 is refused. The IPv4 MTU of 60
// would leave no room for data at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Endpoints,
    testing::Values(
        EndpointCase{"ipv6_default", {"fd00::2", "", "fd00::1", 1500, 0}, 1440},
        EndpointCase{"ipv6_large", {"fd00::2", "", "fd00::1", 16000, 0}, 15940},
        EndpointCase{"ipv6_minimum", {"fd00::2", "", "fd00::1", 1280, 0}, 1220},
        EndpointCase{"ipv4_minimum", {"10.0.0.2", "", "10.0.0.1", 576, 0}, 516},
        EndpointCase{"ipv6_below_minimum",
                     {"fd00::2", "", "fd00::1", 1279, 0},
                     0,
                     "unexpected response from device: MTU 1279 is below the IPv6 minimum of 1280 in CDTunnel "
                     "handshake response"},
        EndpointCase{"ipv4_below_minimum",
                     {"10.0.0.2", "", "10.0.0.1", 60, 0},
                     0,
                     "unexpected response from device: MTU 60 is below the IPv4 minimum of 576 in CDTunnel "
                     "handshake response"},
        EndpointCase{"mixed_versions",
                     {"10.0.0.2", "", "fd00::1", 1500, 0},
                     0,
                     "unexpected response from device: client and server addresses of different IP versions in "
                     "CDTunnel handshake response"},
        EndpointCase{"three_part_client",
                     {"10.0.0", "", "10.0.0.1", 1500, 0},
                     0,
                     "cannot parse string as IpAddr: invalid IP address syntax"},
        EndpointCase{"bad_server",
                     {"fd00::2", "", "fd00::x", 1500, 0},
                     0,
                     "cannot parse string as IpAddr: invalid IP address syntax"}),
    [](const auto& info) { return std::string(info.param.name); });

// The 55 bytes are 8 of magic, 2 of length and 45 of JSON, which is why the length reads 0x00
// 0x2d.
TEST(Handshake, RequestIsFiftyFiveBytesAndReplyIsRead) {
  auto& log = testsupport::LogCapture::instance();
  // The log capture is one instance shared by the tests, so lines left from earlier handshakes
  // would upset the counts of exactly one below.
  log.clear();
  asio::io_context io;
  streamtest::StreamPair pair(io);
  auto stream = pair.take_client();
  // The reply is sent before the handshake starts, so no second coroutine has to play the device
  // while `run` drives the client.
  pair.send(packet(kMinimal + R"(,"serverRSDPort":58783})"));
  const auto info = streamtest::run(io, client_handshake(*stream));
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(info->server_rsd_port, 58783);
  // The zero byte is appended as a character of its own, because inside a string literal it would
  // end the text when the `std::string` is built from it.
  const std::string expected =
      std::string("CDTunnel") + '\0' + '\x2d' + R"({"mtu":16000,"type":"clientHandshakeRequest"})";
  const auto sent = pair.received(55);
  EXPECT_EQ(std::string(sent.begin(), sent.end()), expected);
  // On a service stream the steps are the tunnel module's, its reply compact.
  const auto sent_request = log.matching("Sent CDTunnel handshake request");
  ASSERT_EQ(sent_request.size(), 1u);
  EXPECT_EQ(sent_request[0].message, "Sent CDTunnel handshake request");
  EXPECT_EQ(sent_request[0].target, "quorlet::tunnel");
  const auto reply = log.matching("CDTunnel handshake response: ");
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].target, "quorlet::tunnel");
  // The expected text is produced by parsing and dumping the same body, so key order and spacing
  // follow the JSON library and not the way the literal is written.
  EXPECT_EQ(reply[0].message,
            "CDTunnel handshake response: " + nlohmann::json::parse(kMinimal + R"(,"serverRSDPort":58783})").dump());
  const auto established = log.matching("CDTunnel established: ");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].target, "quorlet::tunnel");
  // The MTU is 1500 although the request asked for 16000: the reply names none, and the default
  // applies, not the requested value.
  EXPECT_EQ(
      established[0].message,
      R"(CDTunnel established: TunnelInfo { client_address: "fd00::2", netmask: "", server_address: "fd00::1", mtu: 1500, server_rsd_port: 58783 })");
}

// The reply's log line is the reply's JSON text, indented inside the pre-shared-key tunnel; a reply of its 64 KiB
// nested tens of thousands deep, or wide at depth, keeps to the bound of a log message and is written without
// recursing that deep.
TEST(Handshake, ReplyLogTextKeepsToTheMessageBound) {
  auto& log = testsupport::LogCapture::instance();
  // The ending that marks a shortened message. It is built from the same constant the logger uses,
  // so a changed bound does not break the test.
  const std::string kNote = "... (cut at " + std::to_string(platform::log::kMaxMessageBytes) + " bytes)";
  const std::string ordinary = kMinimal + R"(,"serverRSDPort":58783,"list":[1,"two",{},[],null,2.5,{"k\n":true}]})";
  // 65534 bytes in all, one less than the largest size the two length bytes can express, and each
  // pair of brackets is one more level of nesting.
  const std::string deep = std::string(32767, '[') + std::string(32767, ']');
  // Sixty arrays around 30001 zeros, about 60 KB as compact text. Indented by two spaces a level,
  // each zero takes a line of its own behind 120 spaces, so the text grows to more than three
  // million characters. The nesting stays below the depth at which the deep case is abbreviated,
  // so here only the length limit can shorten it.
  const std::string wide = std::string(60, '[') + "0" + [] {
    std::string zeros;
    for (int i = 0; i < 30000; ++i) zeros += ",0";
    return zeros;
  }() + std::string(60, ']');
  // `shown` is the exact text expected after the log prefix. Left empty, it means that the text is
  // too long to spell out and only its ending and its size are checked.
  struct Case {
    std::string body;
    Carrier carrier;
    std::string shown;
  };
  // The carrier decides the layout: compact for `ServiceStream`, indented by two spaces for
  // `TlsPsk`. Both forms of the deep reply show 65 opening brackets and put "..." in place of what
  // lies within.
  const Case cases[] = {
      {ordinary, Carrier::ServiceStream, nlohmann::json::parse(ordinary).dump()},
      {ordinary, Carrier::TlsPsk, nlohmann::json::parse(ordinary).dump(2)},
      {deep, Carrier::ServiceStream, std::string(65, '[') + "..." + std::string(65, ']')},
      {deep, Carrier::TlsPsk,
       [] {
         std::string text;
         // Each of the 64 outer levels puts its bracket at the end of a line and indents the next
         // one by two more spaces, so the 65th bracket stands behind 128 spaces.
         for (std::size_t depth = 0; depth < 64; ++depth) text += "[\n" + std::string(2 * (depth + 1), ' ');
         text += "[...]";
         // Counts down from 63 to 0, so the first closing bracket stands behind 126 spaces, under
         // the opening one of its level, and the last has no indent.
         for (std::size_t depth = 64; depth-- > 0;) text += "\n" + std::string(2 * depth, ' ') + "]";
         return text;
       }()},
      {wide, Carrier::TlsPsk, ""},
  };
  for (const auto& [body, carrier, shown] : cases) {
    log.clear();
    // The deep and wide bodies are arrays and must be refused; for the ordinary body this line
    // demands nothing. The call matters for its log line in each case, which appears even when the
    // reply is refused.
    EXPECT_FALSE(parse_reply({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, carrier) &&
                 body != ordinary);
    const auto reply = log.matching("CDTunnel handshake response: ");
    ASSERT_EQ(reply.size(), 1u);
    const std::string text = reply[0].message.substr(std::string_view("CDTunnel handshake response: ").size());
    if (!shown.empty()) {
      EXPECT_EQ(text, shown);
    } else {
      // The note is added after the cut, so the permitted size is the bound plus the note. The
      // start of the text is printed on failure in place of all of it.
      EXPECT_TRUE(text.ends_with(kNote)) << text.substr(0, 100);
      EXPECT_LE(text.size(), platform::log::kMaxMessageBytes + kNote.size());
    }
  }
}

// Only the last letter of the magic is wrong, so comparing fewer than all eight bytes would let it
// pass.
TEST(Handshake, WrongMagicFailsBeforeTheLengthIsRead) {
  asio::io_context io;
  streamtest::StreamPair pair(io);
  auto stream = pair.take_client();
  pair.send(std::string("CDTunnez"));  // nothing more: reading a length would wait
  const auto info = streamtest::run(io, client_handshake(*stream));
  ASSERT_FALSE(info);
  EXPECT_EQ(text_of(info.error()), "unexpected response from device: invalid CDTunnel magic in handshake response");
}

// The magic is complete and correct here, so the failure comes from the read of the length. It
// must surface as a socket error that keeps its early_eof code, not as an unexpected response.
TEST(Handshake, StreamEndingAfterTheMagicIsAnEarlyEof) {
  asio::io_context io;
  streamtest::StreamPair pair(io);
  auto stream = pair.take_client();
  pair.send(std::string("CDTunnel"));
  // Without the end of the stream the client would go on waiting for the two length bytes.
  pair.end_peer_output();
  const auto info = streamtest::run(io, client_handshake(*stream));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), DeviceErrorKind::Socket);
  EXPECT_EQ(info.error().io_error(), make_error_code(StreamErrc::early_eof));
}

// A route whose connections are watched: how many lockdown connections are open, and how many were open at each
// write to a service.
class WatchedRoute final : public DeviceProvider {
 public:
  // The counts shared by the route and the sockets it hands out, so a socket can update them after
  // `connect` has returned.
  struct Seen {
    int lockdown_open = 0;
    std::vector<int> lockdown_open_at_service_writes;
  };

  explicit WatchedRoute(quorlet::UsbmuxdProvider inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return inner_.describe(); }
  std::string_view label() const override { return inner_.label(); }
  asio::awaitable<Result<PairingFile>> get_pairing_file() const override { return inner_.get_pairing_file(); }
  // Wraps the socket of each connection that succeeds and passes failures through unchanged. Port
  // 62078 marks a lockdown connection; any other port counts as a service. The method is const,
  // yet the counts change, because `seen_` is a pointer to them.
  asio::awaitable<Result<DeviceConnection>> connect(std::uint16_t port) const override {
    auto connection = co_await inner_.connect(port);
    if (connection) connection->socket = std::make_unique<Watched>(std::move(connection->socket), port == 62078, seen_);
    co_return connection;
  }
  const Seen& seen() const { return *seen_; }

 private:
  class Watched final : public DeviceSocket {
   public:
    Watched(DeviceSocketPtr inner, bool lockdown, std::shared_ptr<Seen> seen)
        : inner_(std::move(inner)), lockdown_(lockdown), seen_(std::move(seen)) {
      // Uses the member `seen_`, since the parameter of the similar name has already been moved
      // from.
      if (lockdown_) ++seen_->lockdown_open;
    }
    // A socket that is dropped without an explicit close must be counted as closed too.
    ~Watched() override { close(); }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override { return inner_->read_some(buffer); }
    // This is no coroutine, so the count is noted as soon as the write is requested, before the
    // inner socket acts on it. A message that goes out in several partial writes leaves several
    // entries.
    asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buffer) override {
      if (!lockdown_) seen_->lockdown_open_at_service_writes.push_back(seen_->lockdown_open);
      return inner_->write_some(buffer);
    }
    asio::awaitable<std::error_code> shutdown() override { return inner_->shutdown(); }
    // May run more than once, by an explicit call and again from the destructor. `closed_` makes
    // the count drop only the first time; otherwise one lockdown connection could take it below
    // zero.
    void close() override {
      if (lockdown_ && !closed_) --seen_->lockdown_open;
      closed_ = true;
      inner_->close();
    }

   private:
    DeviceSocketPtr inner_;
    bool lockdown_;
    bool closed_ = false;
    // Shared ownership keeps the counts alive for a socket that outlasts its route.
    std::shared_ptr<Seen> seen_;
  };

  quorlet::UsbmuxdProvider inner_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Runs the client against a simulator started afresh for each test, with three devices: one that
// serves tunnels and holds an app, one that lacks the CoreDeviceProxy service, and one whose
// handshake reply mixes IPv4 and IPv6 addresses.
class DevsimTunnel : public testing::Test {
 protected:
  void SetUp() override {
    sim_ = testsupport::DevSim::start(nlohmann::json{
        {"devices",
         {{{"udid", kPhone}, {"apps", {{{"bundle_id", "com.fennick.app"}, {"name", "Fennick"}}}}},
          {{"udid", kOld}, {"missing_services", {services::CoreDeviceProxy::service_name}}},
          {{"udid", kOdd},
           {"tunnel",
            {{"reply",
              {{"clientParameters", {{"address", "10.0.0.2"}, {"mtu", 1500}}}, {"serverAddress", "fd00::1"}}}}}}}}});
    // A missing "tunnels" entry counts as unavailable. Skipping inside SetUp also keeps the body
    // of the test from running.
    if (!sim_->ready().value("tunnels", false))
      GTEST_SKIP() << "tunnels are unavailable: " << sim_->ready()["tunnels_unavailable"].dump();
  }

  // Builds a new route for the named device and runs `connect` to its end, so the caller gets a
  // finished handshake or the error that stopped it.
  Result<services::CoreDeviceProxy> open(const std::string& udid) {
    auto route =
        std::make_shared<const quorlet::UsbmuxdProvider>(testsupport::usbmuxd_route(*sim_, udid, "tunnel-test"));
    return streamtest::run(io_, services::CoreDeviceProxy::connect(route));
  }

  static constexpr const char* kPhone = "00008110-00000000000E0001";
  static constexpr const char* kOld = "00008110-00000000000E0002";
  static constexpr const char* kOdd = "00008110-00000000000E0003";
  // Declared before `io_` and so destroyed after it: the simulator is still there while the
  // context is torn down.
  std::unique_ptr<testsupport::DevSim> sim_;
  asio::io_context io_;  // outlives the streams it made
};

TEST_F(DevsimTunnel, HandshakeGivesTheDevicesTunnel) {
  const auto proxy = open(kPhone);
  ASSERT_TRUE(proxy) << proxy.error().debug();
  // Asks the simulator for its own record of the tunnel, so the addresses and port are compared
  // with what the device side holds and not with constants.
  const auto tunnels = sim_->control({{"op", "tunnels"}, {"udid", kPhone}})["tunnels"];
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(proxy->info.server_address, tunnels[0]["server_address"].get<std::string>());
  EXPECT_EQ(proxy->info.client_address, tunnels[0]["client_address"].get<std::string>());
  EXPECT_EQ(proxy->info.server_rsd_port, tunnels[0]["rsd_port"]);
  const auto out = endpoints(proxy->info);
  ASSERT_TRUE(out) << out.error().debug();
  // 1440 corresponds to an MTU of 1500, less the 60 bytes of headers.
  EXPECT_EQ(out->mss, 1440);
}

TEST_F(DevsimTunnel, LockdownStaysOpenUntilTheHandshakeIsDone) {
  // The test keeps its own pointer to the route so that the counts can be read once `connect` has
  // returned.
  auto route = std::make_shared<WatchedRoute>(testsupport::usbmuxd_route(*sim_, kPhone, "tunnel-test"));
  const auto proxy = streamtest::run(io_, services::CoreDeviceProxy::connect(route));
  ASSERT_TRUE(proxy) << proxy.error().debug();
  // Every write to the service, the CDTunnel request last, went out while lockdown was open; it is closed now.
  const auto& at_writes = route->seen().lockdown_open_at_service_writes;
  // Without this check the comparison below would also hold for no writes at all, as two empty
  // vectors are equal.
  ASSERT_FALSE(at_writes.empty());
  EXPECT_EQ(at_writes, std::vector<int>(at_writes.size(), 1));
  // `proxy` is still alive at this point, so the zero shows that lockdown was closed in the course
  // of `connect` and not with the proxy.
  EXPECT_EQ(route->seen().lockdown_open, 0);
}

TEST_F(DevsimTunnel, DeviceWithoutTheServiceSaysSo) {
  const auto proxy = open(kOld);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(text_of(proxy.error()),
            "unexpected response from device: the device offers no CoreDeviceProxy service (its system is too old "
            "for tunnels)");
}

// The handshake itself succeeds, since reading the reply takes the addresses as plain text. The
// mismatch is found only when `endpoints` parses them.
TEST_F(DevsimTunnel, MixedAddressVersionsAreRefused) {
  const auto proxy = open(kOdd);
  ASSERT_TRUE(proxy) << proxy.error().debug();
  const auto out = endpoints(proxy->info);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), DeviceErrorKind::UnexpectedResponse);
}

TEST_F(DevsimTunnel, RsdAndTheServicesAnswerThroughTheStack) {
  auto proxy = open(kPhone);
  ASSERT_TRUE(proxy) << proxy.error().debug();
  // Read before the next line moves the proxy away; the port is needed later, for the RSD
  // connection.
  const auto rsd_port = proxy->info.server_rsd_port;
  auto software = services::CoreDeviceProxy::create_software_tunnel(std::move(*proxy));
  ASSERT_TRUE(software) << software.error().debug();
  EXPECT_EQ(software->engine.mss, 1440u);
  // The stack works on `io_`, the context that `streamtest::run` drives, so it makes progress
  // while a test step runs. `adapter` is const and is copied into each step below, which leaves it
  // usable for the next one.
  const auto adapter =
      velmoor::start_stack(io_.get_executor(), std::move(software->engine), std::move(software->transport));

  // The lambda captures nothing and takes its arguments by value. They are stored in the
  // coroutine's frame, so they stay valid across each suspension without relying on the lambda
  // object.
  auto rsd = streamtest::run(
      io_, [](velmoor::AdapterHandle adapter, std::uint16_t port) -> asio::awaitable<Result<services::RsdHandshake>> {
        auto socket = co_await tcp::connect_stream(std::move(adapter), port);
        if (!socket) co_return error_of(socket);
        co_return co_await services::RsdHandshake::create(std::move(*socket));
      }(adapter, rsd_port));
  ASSERT_TRUE(rsd) << rsd.error().debug();
  for (const char* name :
       {"com.apple.mobile.lockdown.remote.trusted", "com.apple.mobile.installation_proxy.shim.remote",
        "com.apple.mobile.house_arrest.shim.remote", "com.apple.mobile.mobile_image_mounter.shim.remote"})
    EXPECT_TRUE(rsd->service(name)) << name;

  auto lockdown = streamtest::run(io_, services::LockdownClient::connect_rsd(adapter, *rsd));
  ASSERT_TRUE(lockdown) << lockdown.error().debug();
  const auto udid = streamtest::run(io_, lockdown->get_value("UniqueDeviceID", std::nullopt));
  ASSERT_TRUE(udid) << udid.error().debug();
  // Stops the test before the next line would read through a null pointer.
  ASSERT_NE(udid->as_string(), nullptr);
  EXPECT_EQ(*udid->as_string(), kPhone);

  // Each client gets its own copy of the handshake, so the one list of services serves all the
  // steps of the test.
  auto apps = streamtest::run(io_,
                              [](velmoor::AdapterHandle adapter,
                                 services::RsdHandshake rsd) -> asio::awaitable<Result<platform::plist::Dictionary>> {
                                auto client = co_await services::connect_shim<services::InstallationProxyClient>(
                                    std::move(adapter), std::move(rsd));
                                if (!client) co_return error_of(client);
                                co_return co_await client->lookup("User");
                              }(adapter, *rsd));
  ASSERT_TRUE(apps) << apps.error().debug();
  EXPECT_NE(apps->find("com.fennick.app"), nullptr);

  // Chains the steps that lead to a file in the app's documents, and returns the first error. The
  // client is moved into `vend_documents` and must not be used after that.
  const auto written = streamtest::run(
      io_, [](velmoor::AdapterHandle adapter, services::RsdHandshake rsd) -> asio::awaitable<Result<void>> {
        auto client = co_await services::connect_shim<services::HouseArrestClient>(std::move(adapter), std::move(rsd));
        if (!client) co_return error_of(client);
        auto afc = co_await services::HouseArrestClient::vend_documents(std::move(*client), "com.fennick.app");
        if (!afc) co_return error_of(afc);
        auto file = co_await afc->open("/Documents/through-tunnel.txt",
                                       quorlet::services::afc::AfcOpenMode::ReadWriteCreateTruncate);
        if (!file) co_return error_of(file);
        const std::string text = "through the tunnel";
        if (auto r = co_await (*file)->write_entire(std::vector<std::uint8_t>(text.begin(), text.end())); !r)
          co_return r;
        // The result of closing is the result of the whole step, so a failure reported only at
        // close still fails the test.
        co_return co_await (*file)->close();
      }(adapter, *rsd));
  ASSERT_TRUE(written) << written.error().debug();
  // The file is looked up through the simulator's control channel and not read back through the
  // tunnel, which shows that the data arrived on the device. "through the tunnel" is 18 bytes
  // long.
  const auto files = sim_->control({{"op", "files"}, {"udid", kPhone}, {"bundle_id", "com.fennick.app"}})["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "/Documents/through-tunnel.txt");
  EXPECT_EQ(files[0]["size"], 18);

  // Works on a copy, so `rsd` keeps its full list. The device still offers the service; the
  // refusal follows from the entry missing in the handshake passed in.
  auto missing = rsd;
  missing->services.erase("com.apple.mobile.lockdown.remote.trusted");
  const auto refused = streamtest::run(io_, services::LockdownClient::connect_rsd(adapter, *missing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DeviceErrorKind::ServiceNotFound);
}

}  // namespace
