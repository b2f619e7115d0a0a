// The RSD handshake: reading the service table, the request sent, and whole handshakes over loopback TCP against
// a python3-h2 device and against devsim's RSD service, with the HTTP/2 flow-control cases seen by the h2 peer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quorlet/services/rsd.h"
#include "quorlet/xpc/http2/http2.h"
#include "support/log_capture.h"
#include "support/run_until_done.h"
#include "support/subprocess.h"

using namespace quorlet;
using namespace quorlet::services;
using nlohmann::json;

namespace {

// A complete, valid answer around the given service table. Tests of bad answers start from it and
// spoil one key, so the error they get can come from that key alone.
platform::plist::Value answer_with(platform::plist::Dictionary services) {
  return platform::plist::Dictionary{{"MessageType", "Handshake"},
                                     {"MessagingProtocolVersion", std::uint64_t{7}},
                                     {"Services", std::move(services)},
                                     {"UUID", "DEVICE-UUID"},
                                     {"Properties", platform::plist::Dictionary{{"ProductType", "iPhone14,2"}}}};
}

// The port is a plist value and not a string, so that cases can pass a wrong type. With
// with_properties false the Properties key is absent altogether, which differs from the empty
// dictionary written by default.
platform::plist::Value entry(platform::plist::Value port, platform::plist::Dictionary properties = {},
                             bool with_properties = true) {
  platform::plist::Dictionary out{{"Entitlement", "ent"}, {"Port", std::move(port)}};
  if (with_properties) out.insert("Properties", std::move(properties));
  return out;
}

TEST(RsdPort, Texts) {
  EXPECT_EQ(parse_rsd_port("49152"), 49152);
  EXPECT_EQ(parse_rsd_port("+80"), 80);
  EXPECT_EQ(parse_rsd_port("0"), 0);
  EXPECT_EQ(parse_rsd_port("65535"), 65535);
  // 65536 is one past the largest port, and the 20-digit number exceeds 64 bits as well: it must
  // be refused, not wrapped round into range.
  for (const char* bad : {"65536", "-1", "", "+", "-", "12a", " 1", "99999999999999999999"})
    EXPECT_EQ(parse_rsd_port(bad), std::nullopt) << bad;
}

struct EntryCase {
  const char* name;
  platform::plist::Value entry;
  std::optional<RsdService> expected;  // nullopt: skipped
  // Set for the skipped cases, the branch that reads it; entries that are read leave it null.
  const char* warning = nullptr;
};

class RsdEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(RsdEntry, ReadsOrSkipsWithAWarning) {
  auto& log = testsupport::LogCapture::instance();
  // The capture is one shared instance, so events left by an earlier case would otherwise count
  // towards this one.
  log.clear();
  auto handshake = RsdHandshake::from_answer(answer_with({{"svc", GetParam().entry}}));
  // The handshake succeeds even when its one entry is unusable: a bad service costs that service,
  // not the whole table.
  ASSERT_TRUE(handshake) << handshake.error().debug();
  if (GetParam().expected) {
    ASSERT_EQ(handshake->services.count("svc"), 1u);
    EXPECT_EQ(handshake->services.at("svc"), *GetParam().expected);
  } else {
    EXPECT_TRUE(handshake->services.empty());
    EXPECT_TRUE(log.one_event(GetParam().warning, platform::log::Level::Warn, "quorlet::services::rsd"));
  }
}

// Entitlement and port are required, and the port must be text: the integer 49152 is skipped
// although its value is in range. Optional properties of the wrong type fall back to their
// defaults and the service stays. Among Features the strings are kept, so a, 3, b gives a and b,
// and an empty array stays an empty list, distinct from nothing. A ServiceVersion of 2^63 does not
// fit a signed 64-bit integer and is read as absent, while an unsigned 9 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RsdEntry,
    testing::Values(
        EntryCase{"plain", entry("49152"), RsdService{"ent", 49152, false, std::nullopt, std::nullopt}},
        EntryCase{"plus_sign", entry("+80"), RsdService{"ent", 80, false, std::nullopt, std::nullopt}},
        EntryCase{"no_properties", entry("1", {}, false), RsdService{"ent", 1, false, std::nullopt, std::nullopt}},
        EntryCase{"all_properties",
                  entry("2", {{"UsesRemoteXPC", true},
                              {"Features", platform::plist::Array{"a", std::int64_t{3}, "b"}},
                              {"ServiceVersion", std::int64_t{4}}}),
                  RsdService{"ent", 2, true, std::vector<std::string>{"a", "b"}, 4}},
        EntryCase{"empty_features", entry("2", {{"Features", platform::plist::Array{}}}),
                  RsdService{"ent", 2, false, std::vector<std::string>{}, std::nullopt}},
        EntryCase{"features_not_array", entry("2", {{"Features", "a"}}),
                  RsdService{"ent", 2, false, std::nullopt, std::nullopt}},
        EntryCase{"uses_remote_xpc_integer", entry("2", {{"UsesRemoteXPC", std::int64_t{1}}}),
                  RsdService{"ent", 2, false, std::nullopt, std::nullopt}},
        EntryCase{"service_version_beyond_i64", entry("2", {{"ServiceVersion", std::uint64_t{1} << 63}}),
                  RsdService{"ent", 2, false, std::nullopt, std::nullopt}},
        EntryCase{"unsigned_service_version", entry("2", {{"ServiceVersion", std::uint64_t{9}}}),
                  RsdService{"ent", 2, false, std::nullopt, 9}},
        EntryCase{"not_a_dictionary", platform::plist::Value("x"), std::nullopt, "Service is not a dictionary!"},
        EntryCase{"no_entitlement", platform::plist::Dictionary{{"Port", "1"}}, std::nullopt,
                  "Service did not contain entitlement string"},
        EntryCase{"entitlement_not_string", platform::plist::Dictionary{{"Entitlement", true}, {"Port", "1"}},
                  std::nullopt, "Service did not contain entitlement string"},
        EntryCase{"no_port", platform::plist::Dictionary{{"Entitlement", "e"}}, std::nullopt,
                  "Service did not contain port string"},
        EntryCase{"port_integer", entry(std::int64_t{49152}), std::nullopt, "Service did not contain port string"},
        EntryCase{"port_too_big", entry("65536"), std::nullopt, "Service did not contain port string"},
        EntryCase{"port_negative", entry("-1"), std::nullopt, "Service did not contain port string"},
        EntryCase{"port_empty", entry(""), std::nullopt, "Service did not contain port string"},
        EntryCase{"port_lone_plus", entry("+"), std::nullopt, "Service did not contain port string"},
        EntryCase{"port_letter", entry("49a52"), std::nullopt, "Service did not contain port string"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
  const char* name;
  platform::plist::Value answer;
  const char* error;
};

class RsdAnswer : public testing::TestWithParam<AnswerCase> {};

// Unlike a bad service entry, a missing or mistyped top-level key fails the whole handshake. The
// error names the key, and a wrong type is reported with the same words as an absent one.
TEST_P(RsdAnswer, MalformedAnswersFailInOrder) {
  auto handshake = RsdHandshake::from_answer(GetParam().answer);
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error(), DeviceError::unexpected_response(GetParam().error));
  EXPECT_EQ(handshake.error().message(), std::string("unexpected response from device: ") + GetParam().error);
}

platform::plist::Value without(const char* key) {
  auto answer = answer_with({});
  answer.as_dict()->erase(key);
  return answer;
}

// Relies on insert overwriting the key that answer_with has already set.
platform::plist::Value replaced(const char* key, platform::plist::Value value) {
  auto answer = answer_with({});
  answer.as_dict()->insert(key, std::move(value));
  return answer;
}

// An answer that is no dictionary at all is reported as lacking Services. The second case lacks
// Services, UUID and Properties together and must still name Services, which shows that it is
// looked up before those two. A version of 2^63 fails although it is an integer, since it must fit
// a signed 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, RsdAnswer,
    testing::Values(
        AnswerCase{"array_body", platform::plist::Array{}, "missing Services dictionary in RSD handshake"},
        AnswerCase{"no_services_no_uuid", platform::plist::Dictionary{{"MessagingProtocolVersion", std::int64_t{7}}},
                   "missing Services dictionary in RSD handshake"},
        AnswerCase{"services_array", replaced("Services", platform::plist::Array{}),
                   "missing Services dictionary in RSD handshake"},
        AnswerCase{"no_version", without("MessagingProtocolVersion"),
                   "missing MessagingProtocolVersion in RSD handshake"},
        AnswerCase{"version_text", replaced("MessagingProtocolVersion", "7"),
                   "missing MessagingProtocolVersion in RSD handshake"},
        AnswerCase{"version_beyond_i64", replaced("MessagingProtocolVersion", std::uint64_t{1} << 63),
                   "missing MessagingProtocolVersion in RSD handshake"},
        AnswerCase{"no_uuid", without("UUID"), "missing UUID in RSD handshake"},
        AnswerCase{"uuid_data", replaced("UUID", platform::plist::Data{1}), "missing UUID in RSD handshake"},
        AnswerCase{"no_properties", without("Properties"), "missing Properties dictionary in RSD handshake"},
        AnswerCase{"properties_string", replaced("Properties", "x"), "missing Properties dictionary in RSD handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RsdHandshake, EmptyTableIsFine) {
  auto handshake = RsdHandshake::from_answer(answer_with({}));
  ASSERT_TRUE(handshake);
  EXPECT_TRUE(handshake->services.empty());
  EXPECT_EQ(handshake->messaging_protocol_version, 7u);
  EXPECT_EQ(handshake->uuid, "DEVICE-UUID");
  EXPECT_EQ(handshake->properties.at("ProductType"), platform::plist::Value("iPhone14,2"));
  // Looking up an absent service gives an error result, not an exception or an empty service.
  EXPECT_EQ(handshake->service("svc").error(), DeviceError::service_not_found());
}

TEST(RsdHandshake, RequestDictionary) {
  // The UUID is passed in, so the request can be compared as a whole. The 4 in 0x47 marks version
  // 4, and the top bits of 0x89 mark the standard variant.
  const xpc::XPCUuid uuid{1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  const xpc::XPCObject expected =
      xpc::XPCDictionary{{"MessageType", "Handshake"},
                         {"MessagingProtocolVersion", std::uint64_t{7}},
                         {"UUID", uuid},
                         {"Properties", xpc::XPCDictionary{{"RemoteXPCVersionFlags", std::uint64_t{0x0100000000000006}},
                                                           {"SensitivePropertiesVisible", true}}},
                         {"Services", xpc::XPCDictionary{}}};
  EXPECT_EQ(rsd_handshake_request(uuid), expected);
}

// Whole handshakes over loopback TCP.

asio::awaitable<Result<DeviceSocketPtr>> connect(std::uint16_t port) {
  // Takes the executor of the coroutine that awaits it, so the socket belongs to the io_context
  // that run drives.
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  // redirect_error puts a failed connect into ec instead of throwing, and it then becomes a
  // DeviceError like the other failures here.
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(DeviceError::socket(ec));
  co_return make_tcp_socket(std::move(socket));
}

// A device played by a child process that talks to the test in lines of JSON: one line when it is
// ready, then its reports. The process lives as long as this object, so a test keeps the Peer
// until it has read what it needs.
struct Peer {
  testsupport::Subprocess process;
  std::uint16_t port = 0;

  explicit Peer(const std::vector<std::string>& argv) : process(argv) {
    // Waiting for the ready line means the port is known before a test connects. If none comes,
    // the exception carries the child's output, which is where the reason would be.
    auto line = process.read_line();
    if (!line) throw std::runtime_error("peer did not start: " + process.output());
    auto ready = json::parse(*line);
    port = ready.contains("port") ? ready["port"].get<std::uint16_t>()
                                  : static_cast<std::uint16_t>(std::stoi(ready["rsd"].get<std::string>().substr(10)));
  }
  // Each call takes the next line, so reports come back in the order the peer wrote them.
  json next() {
    auto line = process.read_line();
    if (!line) throw std::runtime_error("peer said nothing: " + process.output());
    return json::parse(*line);
  }
};

// Puts the interpreter and the script in front of the caller's arguments, the first of which
// selects what the device does.
Peer h2_device(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/tests/quorlet/h2_device.py"});
  return Peer(args);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // The limit keeps a peer that hangs from hanging the whole test run.
  return testsupport::run_until_done(io, std::move(task), std::chrono::seconds(15));
}

asio::awaitable<Result<RsdHandshake>> handshake_on(std::uint16_t port) {
  auto socket = co_await connect(port);
  if (!socket) co_return error_of(socket);
  co_return co_await RsdHandshake::create(std::move(*socket));
}

// The second service has an integer port, so it must be dropped, leaving one service to be counted
// in the test.
const char* kDeviceAnswer = R"({"MessageType": "Handshake", "MessagingProtocolVersion": 7, "UUID": "D-1",
  "Properties": {"ProductType": "iPhone14,2"},
  "Services": {"com.apple.mobile.lockdown.remote.trusted": {"Entitlement": "e", "Port": "58783",
                                                            "Properties": {"UsesRemoteXPC": false}},
               "bad": {"Entitlement": "e", "Port": 1}}})";

// The device may send its table before or after it has seen the request, and the client has to
// cope with both. The last field is the largest piece the answer is cut into, as text because it
// goes on a command line: 100000 leaves this answer whole, while 7 spreads it over many frames
// that the reader must join again.
struct GreetingCase {
  const char* name;
  const char* when;  // "first": the device sends its table once the set-up is in; "after": it answers the request
  const char* piece;
};

class RsdH2Device : public testing::TestWithParam<GreetingCase> {};

TEST_P(RsdH2Device, HandshakeReadsTheTable) {
  auto peer = h2_device({"rsd", kDeviceAnswer, GetParam().piece, GetParam().when});
  asio::io_context io;
  auto handshake = run(io, handshake_on(peer.port));
  ASSERT_TRUE(handshake) << handshake.error().debug();
  EXPECT_EQ(handshake->uuid, "D-1");
  ASSERT_EQ(handshake->services.size(), 1u);
  EXPECT_EQ(handshake->service("com.apple.mobile.lockdown.remote.trusted")->port, 58783);
  // The report holds the request in the cases where the device greeted first too, so an early
  // table must not keep the client from sending it. Types are reported separately because JSON
  // cannot tell an unsigned integer from a signed one, or a UUID from text.
  const auto report = peer.next();
  EXPECT_EQ(report["request"]["MessageType"], "Handshake");
  EXPECT_EQ(report["types"]["MessagingProtocolVersion"], "UInt64");
  EXPECT_EQ(report["types"]["UUID"], "UUID");
  EXPECT_EQ(report["types"]["RemoteXPCVersionFlags"], "UInt64");
  EXPECT_EQ(report["request"]["Properties"]["RemoteXPCVersionFlags"], std::uint64_t{0x0100000000000006});
  EXPECT_EQ(report["request"]["Properties"]["SensitivePropertiesVisible"], true);
  EXPECT_EQ(report["request"]["Services"], json::object());
}

INSTANTIATE_TEST_SUITE_P(Cases, RsdH2Device,
                         testing::Values(GreetingCase{"greets_first_in_one_frame", "first", "100000"},
                                         GreetingCase{"greets_first_in_seven_byte_frames", "first", "7"},
                                         GreetingCase{"answers_the_request_in_one_frame", "after", "100000"},
                                         GreetingCase{"answers_the_request_in_seven_byte_frames", "after", "7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client of the h2 device at `port` with stream 1 open. It is kept in `kept` so that the connection stays open
// until the peer has reported.
asio::awaitable<Result<xpc::http2::Http2Client*>> open_client(std::uint16_t port,
                                                              std::optional<xpc::http2::Http2Client>& kept) {
  auto socket = co_await connect(port);
  if (!socket) co_return error_of(socket);
  auto created = co_await xpc::http2::Http2Client::create(std::move(*socket));
  if (!created) co_return error_of(created);
  // The client is moved into the caller's optional before anything else is sent, and the pointer
  // returned at the end points into it. The caller must therefore leave kept alone for as long as
  // it uses that pointer.
  auto& client = kept.emplace(std::move(*created));
  std::vector<xpc::http2::Setting> no_settings;
  if (auto r = co_await client.send_settings(std::move(no_settings), 0); !r) co_return error_of(r);
  if (auto r = co_await client.open_stream(1); !r) co_return error_of(r);
  co_return &client;
}

// Sends n bytes on stream 1 and returns what is left of the connection window and the stream
// window, in that order. If the windows run out, the send waits for the device to raise them
// before this goes on.
asio::awaitable<Result<std::pair<std::int64_t, std::int64_t>>> send_bulk(std::uint16_t port, std::size_t n,
                                                                         std::optional<xpc::http2::Http2Client>& kept) {
  auto opened = co_await open_client(port, kept);
  if (!opened) co_return error_of(opened);
  auto& client = **opened;
  xpc::http2::Bytes payload(n, 0x5A);
  if (auto r = co_await client.send(std::move(payload), 1); !r) co_return error_of(r);
  co_return std::pair(client.session().connection_send_window(), client.stream_send_window(1));
}

// What the h2 device sees of a send, and the windows it leaves.
struct FlowCase {
  const char* name;
  std::size_t total;
  std::size_t grant_at;  // the device raises both windows once this much has arrived
  std::uint32_t grant;
  // The sizes of the data frames in order of arrival, as JSON text to compare with the report.
  const char* sizes;
  std::int64_t window;  // connection and stream alike
};

class RsdH2DeviceFlow : public testing::TestWithParam<FlowCase> {};

TEST_P(RsdH2DeviceFlow, SendsWithinTheDevicesWindows) {
  const auto& c = GetParam();
  auto peer = h2_device({"flow", std::to_string(c.total), std::to_string(c.grant_at), std::to_string(c.grant)});
  asio::io_context io;
  std::optional<xpc::http2::Http2Client> client;
  auto windows = run(io, send_bulk(peer.port, c.total, client));
  ASSERT_TRUE(windows) << windows.error().debug();
  // The payload counts against both windows alike and the device raises both by the same amount,
  // so they must end equal.
  EXPECT_EQ(windows->first, c.window);
  EXPECT_EQ(windows->second, c.window);
  EXPECT_EQ(peer.next()["sizes"], json::parse(c.sizes));
}

// Both windows start at 65535 and a frame carries at most 16384 bytes. The first case never
// reaches its grant mark and ends at 65535 - 40000 = 25535. In the second, three frames use 49152
// and leave 16383, one byte short of a full frame; the fourth chunk waits instead of going out as
// 16383 bytes. The grant makes it 49151, and the frames of 16384 and 4464 bring it down to 28303.
INSTANTIATE_TEST_SUITE_P(Cases, RsdH2DeviceFlow,
                         testing::Values(FlowCase{"forty_thousand_bytes_in_three_frames", 40000, 999999, 0,
                                                  "[16384, 16384, 7232]", 25535},
                                         FlowCase{"fourth_chunk_waits_for_window_updates", 70000, 49152, 32768,
                                                  "[16384, 16384, 16384, 16384, 4464]", 65535 - 70000 + 32768}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that closes every stream window and then stays silent: a send waiting for window ends at the deadline,
// and nothing of it went out.
asio::awaitable<Result<void>> send_into_a_closed_window(std::uint16_t port,
                                                        std::optional<xpc::http2::Http2Client>& kept) {
  auto opened = co_await open_client(port, kept);
  if (!opened) co_return error_of(opened);
  auto& client = **opened;
  // Shortened so that the test reaches the deadline quickly; it has to be set before the send that
  // waits.
  client.window_wait_limit = std::chrono::milliseconds(300);
  // The device's SETTINGS frames: its first one, then the one that closes the windows.
  while (client.session().initial_stream_window() != 0)
    if (auto r = co_await client.read(); !r) co_return error_of(r);
  // The connection window is still open at this point, so it is the stream window of zero that
  // holds these 1000 bytes back.
  xpc::http2::Bytes payload(1000, 0x5A);
  co_return co_await client.send(std::move(payload), 1);
}

TEST(RsdH2Device, SendWaitingForWindowEndsAtTheDeadline) {
  auto peer = h2_device({"stall"});
  asio::io_context io;
  std::optional<xpc::http2::Http2Client> client;
  auto sent = run(io, send_into_a_closed_window(peer.port, client));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), DeviceError::timeout());
  // Drops the client and with it the connection before the report is read. The empty list then
  // shows that not even a part of the payload was sent ahead of the timeout.
  client.reset();
  EXPECT_EQ(peer.next()["sizes"], json::array());
}

Peer devsim_rsd(const json& config) {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("rsd-{}.json", ::getpid());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the simulator opens it.
  std::ofstream(path) << config.dump();
  // The simulator reads its table before it says it is ready: the file goes then, or when it fails to start.
  struct RemoveAtEnd {
    std::filesystem::path path;
    ~RemoveAtEnd() {
      std::error_code ignored;
      // The overload with an error code does not throw, which matters in a destructor that may run
      // while the exception of a failed start is passing through.
      std::filesystem::remove(path, ignored);
    }
  } remove_at_end{path};
  // Port 0 lets the system choose a free port, which the ready line then reports. The Peer is
  // built before remove_at_end is destroyed, so the file is still there while the simulator
  // starts.
  return Peer({"/usr/bin/python3", TALLOWICK_SOURCE_DIR "/devsim/rsd.py", "--listen", "127.0.0.1:0", "--config",
               path.string()});
}

TEST(RsdDevsim, HandshakeReadsTheConfiguredTable) {
  auto peer =
      devsim_rsd({{"uuid", "SIM-UUID"},
                  {"properties", {{"UniqueDeviceID", "00008110-X"}}},
                  {"services",
                   {{"com.apple.mobile.house_arrest.shim.remote",
                     {{"Entitlement", "com.apple.mobile.lockdown.remote.trusted"},
                      {"Port", "50001"},
                      {"Properties", {{"UsesRemoteXPC", true}, {"Features", {"f1", 2, "f2"}}, {"ServiceVersion", 3}}}}},
                    {"broken", {{"Entitlement", "x"}, {"Port", "65536"}}}}}});
  asio::io_context io;
  auto handshake = run(io, handshake_on(peer.port));
  ASSERT_TRUE(handshake) << handshake.error().debug();
  EXPECT_EQ(handshake->uuid, "SIM-UUID");
  EXPECT_EQ(handshake->messaging_protocol_version, 7u);
  EXPECT_EQ(handshake->properties.at("UniqueDeviceID"), platform::plist::Value("00008110-X"));
  // The broken entry is gone because its port is 65536, and the number 2 is missing from the
  // features below because it is not a string.
  ASSERT_EQ(handshake->services.size(), 1u);
  EXPECT_EQ(
      handshake->service("com.apple.mobile.house_arrest.shim.remote"),
      (RsdService{"com.apple.mobile.lockdown.remote.trusted", 50001, true, std::vector<std::string>{"f1", "f2"}, 3}));
}

TEST(RsdDevsim, EveryHandshakeSendsANewUuid) {
  auto peer = devsim_rsd(json::object());
  asio::io_context io;
  // Both handshakes go to the same simulator, which serves one connection after the other and
  // reports each on a line of its own.
  ASSERT_TRUE(run(io, handshake_on(peer.port)));
  ASSERT_TRUE(run(io, handshake_on(peer.port)));
  const auto first = peer.next()["handshake"]["uuid"].get<std::string>();
  const auto second = peer.next()["handshake"]["uuid"].get<std::string>();
  EXPECT_NE(first, second);
  // 32 hex digits and 4 hyphens make 36 characters. The version digit opens the third group, after
  // 8 + 1 + 4 + 1 characters, hence index 14.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');  // version 4
}

TEST(RsdDevsim, MalformedAnswerFails) {
  // This answer stands in for the whole table and lacks the version as well as Services; the error
  // names Services, so that is looked up before the version too.
  auto peer = devsim_rsd({{"answer", {{"UUID", "x"}}}});
  asio::io_context io;
  auto handshake = run(io, handshake_on(peer.port));
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error(), DeviceError::unexpected_response("missing Services dictionary in RSD handshake"));
}

// A device that accepts the connection and never answers fails the handshake at its deadline.
TEST(RsdHandshake, SilentDeviceTimesOut) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Holds the accepted connection open for the whole test. Were it closed, the client would see
  // the stream end and fail with a socket error instead of running into its deadline.
  asio::ip::tcp::socket accepted(io);
  acceptor.async_accept(accepted, [](std::error_code) {});
  const auto started = std::chrono::steady_clock::now();
  auto handshake =
      testsupport::run_until_done(io, handshake_on(acceptor.local_endpoint().port()), std::chrono::seconds(30));
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error(), DeviceError::timeout());
  // Shows that the full waiting time passed, so the timeout did not come early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kRsdHandshakeTimeout);
}

}  // namespace
