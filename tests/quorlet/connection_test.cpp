// Service framing over a real stream: what goes on the wire, how replies (and device errors) are read, and how
// short, oversized and malformed input fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>

#include "platform/plist/reader.h"
#include "platform/text/utf8.h"
#include "quorlet/connection.h"
#include "quorlet/plist_text.h"
#include "stream_pair.h"
#include "support/log_capture.h"
#include "support/trickling_socket.h"

namespace {

using quorlet::DeviceConnection;
using quorlet::DeviceErrorKind;
using streamtest::Bytes;
using streamtest::run;
using streamtest::StreamPair;

Bytes frame(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes xml(const platform::plist::Value& value) { return *quorlet::plist_to_xml_bytes(value); }

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : pair(io), connection(pair.take_client(), "tallowick-test") {}

  quorlet::Result<platform::plist::Dictionary> read_reply(const Bytes& wire) {
    pair.send(wire);
    return run(io, connection.read_plist());
  }

  asio::io_context io;
  StreamPair pair;
  DeviceConnection connection;
};

TEST_F(ConnectionTest, SentMessageIsLengthPrefixedXmlWithKeysInInsertionOrder) {
  platform::plist::Dictionary request;
  request.insert("Label", "tallowick-test");
  request.insert("Request", "QueryType");
  request.insert("Alpha", 1);
  ASSERT_TRUE(run(io, connection.send_plist(request)));

  const Bytes prefix = pair.received(4);
  const std::uint32_t length = (prefix[0] << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3];
  const Bytes body = pair.received(length);
  EXPECT_EQ(body, xml(request));
  const std::string text(body.begin(), body.end());
  EXPECT_LT(text.find("Label"), text.find("Request"));
  EXPECT_LT(text.find("Request"), text.find("Alpha"));
}

TEST(ServiceFraming, PrefixOfA300ByteMessage) {
  // Grow a string until the message's XML form is exactly 300 bytes.
  const std::size_t base = xml(platform::plist::Dictionary{{"K", ""}}).size();
  ASSERT_LT(base, 300u);
  const platform::plist::Dictionary message{{"K", std::string(300 - base, 'x')}};
  ASSERT_EQ(xml(message).size(), 300u);
  const auto encoded = quorlet::encode_service_message(message);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(Bytes(encoded->begin(), encoded->begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x2C}));
  EXPECT_EQ(encoded->size(), 304u);
}

TEST(ServiceFraming, UnwritableMessageIsPlistError) {
  const auto encoded = quorlet::encode_service_message(platform::plist::Dictionary{{"K", platform::plist::Uid{1}}});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind(), DeviceErrorKind::Plist);
}

TEST_F(ConnectionTest, RepliesThatAreNotDictionariesAreRefused) {
  for (const Bytes& body : {Bytes{}, xml(platform::plist::Array{platform::plist::Value(1)}),
                            xml(platform::plist::Value("text")), Bytes{'<', 'n', 'o', 't'}}) {
    const auto reply = read_reply(frame(body));
    ASSERT_FALSE(reply) << std::string(body.begin(), body.end());
    EXPECT_EQ(reply.error().kind(), DeviceErrorKind::Plist);
  }
}

// The reader's failure quotes what it could not take (an element, a key, a value's text): a hostile reply's huge
// or garbling words are kept short and printable there too, for the window and the log.
TEST_F(ConnectionTest, AReplyThatCannotBeReadIsDescribedBoundedAndPrintable) {
  // Valid UTF-8, which the reader checks first, but with a terminal's escapes, DEL and a C1 control.
  const std::string junk = "\x1b[2J\x7f\xc2\x9b" + std::string(100000, 'z');
  const auto xml_body = [](const std::string& inner) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + inner + "</dict></plist>";
    return Bytes(text.begin(), text.end());
  };
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {
      {"an integer's text", xml_body("<key>K</key><integer>" + junk + "</integer>")},
      {"an element's name", xml_body("<key>K</key><z" + std::string(100000, 'z') + "/>")},
      {"a key twice",
       xml_body("<key>" + junk + "</key><integer>1</integer><key>" + junk + "</key><integer>2</integer>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = read_reply(frame(c.body));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), DeviceErrorKind::Plist);
    const std::string text(reply.error().text());
    EXPECT_LE(text.size(), 1024u + 3);
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) {
      return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F;
    })) << text.substr(0, 60);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    EXPECT_TRUE(platform::text::is_valid_utf8(text));
  }
}

TEST_F(ConnectionTest, EmptyDictionaryAndBinaryRepliesAreRead) {
  auto empty = read_reply(frame(xml(platform::plist::Dictionary{})));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto binary = read_reply(
      frame(streamtest::python_plist("{'Request': 'QueryType', 'Type': 'com.apple.mobile.lockdown', 'N': 3}")));
  ASSERT_TRUE(binary) << binary.error().debug();
  EXPECT_EQ(*binary,
            (platform::plist::Dictionary{{"Request", "QueryType"}, {"Type", "com.apple.mobile.lockdown"}, {"N", 3}}));
}

struct ErrorCase {
  const char* name;
  platform::plist::Dictionary reply;
  DeviceErrorKind kind;
  std::string text;  // the error's payload text, when it has one
};

TEST_F(ConnectionTest, ErrorRepliesBecomeDeviceErrors) {
  const std::vector<ErrorCase> cases = {
      {"integer with ErrorString",
       {{"Error", 7}, {"ErrorString", "GetProhibited"}},
       DeviceErrorKind::GetProhibited,
       ""},
      {"bare integer", {{"Error", 7}}, DeviceErrorKind::UnknownErrorType, "7"},
      {"unknown name with description",
       {{"Error", "Nope"}, {"ErrorDescription", "it broke"}},
       DeviceErrorKind::UnknownErrorType,
       "Nope (it broke)"},
      {"unknown name, description not a string",
       {{"Error", "Nope"}, {"ErrorDescription", 5}},
       DeviceErrorKind::UnknownErrorType,
       "Nope"},
      {"internal error without detail", {{"Error", "InternalError"}}, DeviceErrorKind::InternalError, "No context"},
      {"internal error about the device map",
       {{"Error", "InternalError"}, {"DetailedError", "Error: There is no matching entry in the device map for x"}},
       DeviceErrorKind::ImageNotMounted,
       ""},
      {"first contains test wins",
       {{"Error", "x NSDebugDescription=Canceled by user. Developer mode is not enabled."}},
       DeviceErrorKind::CanceledByUser,
       ""},
      {"equals is exact", {{"Error", "DeviceLocked "}}, DeviceErrorKind::UnknownErrorType, "DeviceLocked "},
      {"error wins over data", {{"Error", "DeviceLocked"}, {"Value", "data"}}, DeviceErrorKind::DeviceLocked, ""},
      {"verification failure",
       {{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "bad signature"}},
       DeviceErrorKind::ApplicationVerificationFailed,
       "bad signature"},
      {"error is neither string nor integer",
       {{"Error", true}},
       DeviceErrorKind::UnexpectedResponse,
       "error value is not a string or integer"},
  };
  for (const auto& c : cases) {
    const auto reply = read_reply(frame(xml(c.reply)));
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind(), c.kind) << c.name << ": " << reply.error().debug();
    if (!c.text.empty()) {
      EXPECT_EQ(reply.error().text(), c.text) << c.name;
    }
  }
}

// What a device says in its error goes into texts the window shows and the log keeps: a hostile device's huge
// text, terminal escapes, line breaks or broken UTF-8 must not come through.
TEST_F(ConnectionTest, TheDevicesWordsInAnErrorAreBoundedAndPrintable) {
  struct Case {
    const char* name;
    std::string reply;  // a Python literal, written as a binary property list (which, unlike XML, may hold controls)
    DeviceErrorKind kind;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"escapes and a huge name", "{'Error': '\\x1b]0;owned\\x07\\x1b[2J' + '\\u00e9' * 20000}",
       DeviceErrorKind::UnknownErrorType, "?]0;owned??[2J\u00e9\u00e9"},
      {"huge description", "{'Error': 'Nope', 'ErrorDescription': 'a\\r\\nb\\x9b' + 'x' * 40000}",
       DeviceErrorKind::UnknownErrorType, "Nope (a??b?xxx"},
      {"huge detail", "{'Error': 'InternalError', 'DetailedError': '\\x1b[31m' + 'y' * 40000}",
       DeviceErrorKind::InternalError, "?[31myyy"},
      {"huge verification text",
       "{'Error': 'ApplicationVerificationFailed', 'ErrorDescription': '\\x00' + 'z' * 40000}",
       DeviceErrorKind::ApplicationVerificationFailed, "?zzz"},
  };
  for (const auto& c : cases) {
    const auto reply = read_reply(frame(streamtest::python_plist(c.reply)));
    ASSERT_FALSE(reply) << c.name;
    ASSERT_EQ(reply.error().kind(), c.kind) << c.name << ": " << reply.error().message().substr(0, 200);
    const std::string text(reply.error().text());
    EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text.substr(0, 40);
    EXPECT_NE(text.find("..."), std::string::npos) << c.name << ": the cut is not marked";
    EXPECT_LE(text.size(), 2 * 1024 + 16) << c.name;
    EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
        << c.name;
    EXPECT_TRUE(platform::text::is_valid_utf8(text)) << c.name;
  }

  // What the device's words are tested for is looked for in all of them, not only in what is shown.
  const auto far_down = read_reply(frame(streamtest::python_plist(
      "{'Error': 'InternalError', 'DetailedError': 'w' * 40000 + ' There is no matching entry in the device map for "
      "/x'}")));
  ASSERT_FALSE(far_down);
  EXPECT_EQ(far_down.error().kind(), DeviceErrorKind::ImageNotMounted);
}

TEST_F(ConnectionTest, MessagesAreLoggedAndAnOddErrorValueOnce) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  ASSERT_TRUE(run(io, connection.send_plist(platform::plist::Dictionary{{"Request", "Hello"}})));
  EXPECT_FALSE(read_reply(frame(xml(platform::plist::Dictionary{{"Error", true}}))));

  EXPECT_EQ(log.matching("Sending plist: ").size(), 1u);
  EXPECT_EQ(log.matching("Reading response size").size(), 1u);
  EXPECT_EQ(log.matching("Received plist: ").size(), 1u);
  EXPECT_TRUE(
      log.one_event("Error is not a string or integer from read_plist: ", platform::log::Level::Error, "quorlet"));

  // An odd value as large as a reply is logged by its start.
  log.clear();
  EXPECT_FALSE(read_reply(frame(xml(
      platform::plist::Dictionary{{"Error", platform::plist::Array(4000, platform::plist::Value("ten chars!"))}}))));
  const auto large = log.matching("Error is not a string or integer from read_plist: ");
  ASSERT_EQ(large.size(), 1u);
  EXPECT_LT(large[0].message.size(), 2048u);
  EXPECT_TRUE(large[0].message.ends_with("...")) << large[0].message;
}

TEST_F(ConnectionTest, SecretsNeverReachTheLog) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  const platform::plist::Data secret{0xAB, 0xCD, 0xEF, 0x12, 0x34};
  const platform::plist::Dictionary record{{"HostID", "H-1"}, {"RootPrivateKey", secret}, {"HostPrivateKey", secret}};
  ASSERT_TRUE(run(io, connection.send_plist(platform::plist::Dictionary{
                          {"Request", "Pair"}, {"PairRecord", record}, {"List", platform::plist::Array{record}}})));
  const auto reply = read_reply(frame(xml(platform::plist::Dictionary{{"EscrowBag", secret}, {"Request", "Pair"}})));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("EscrowBag"), platform::plist::Value(secret));  // only the log is redacted

  const auto events = log.events();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) EXPECT_EQ(event.message.find("AB CD EF"), std::string::npos) << event.message;
  EXPECT_EQ(log.matching("<redacted>").size(), 2u);
  EXPECT_EQ(log.matching("H-1").size(), 1u);
}

TEST_F(ConnectionTest, ShortStreamsFailWithSocketErrors) {
  // A prefix promising more than arrives, then the end of the stream.
  pair.send(Bytes{0, 0, 0, 100, '<', '?'});
  pair.close_peer();
  const auto reply = run(io, connection.read_plist());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), DeviceErrorKind::Socket);
  EXPECT_EQ(reply.error().io_error(), quorlet::make_error_code(quorlet::StreamErrc::early_eof));

  const auto again = run(io, connection.read_plist());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), DeviceErrorKind::Socket);
}

TEST_F(ConnectionTest, OversizedLengthFailsBeforeReadingTheBody) {
  // Nothing follows the prefix: reading a body would hang, allocating it would take 4 GiB.
  const auto reply = read_reply(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), DeviceErrorKind::UnexpectedResponse);
  EXPECT_NE(reply.error().text().find("exceeds the maximum"), std::string_view::npos);

  const std::uint32_t limit = quorlet::kMaxServiceMessageSize;
  const std::array<std::uint8_t, 4> at_limit{static_cast<std::uint8_t>(limit >> 24),
                                             static_cast<std::uint8_t>(limit >> 16),
                                             static_cast<std::uint8_t>(limit >> 8), static_cast<std::uint8_t>(limit)};
  EXPECT_EQ(quorlet::decode_service_length(at_limit), limit);
}

TEST_F(ConnectionTest, ARequestFailsWhenItsReplyStopsNotWhenTheWholeIsSlow) {
  // The limit is on time without a byte moving: a reply in three pieces 400 ms apart takes longer than the limit.
  connection.reply_limit = std::chrono::seconds(1);
  const Bytes reply = frame(xml(platform::plist::Dictionary{{"Value", "slow"}}));
  asio::co_spawn(io, pair.send_slowly(reply, {2, 10}, std::chrono::milliseconds(400)), asio::detached);
  const auto slow = run(io, connection.request(platform::plist::Dictionary{{"Request", "GetValue"}}));
  ASSERT_TRUE(slow) << slow.error().debug();
  EXPECT_EQ(*slow, (platform::plist::Dictionary{{"Value", "slow"}}));

  // The prefix, then nothing.
  pair.send(Bytes(reply.begin(), reply.begin() + 4));
  const auto stalled = run(io, connection.request(platform::plist::Dictionary{{"Request", "GetValue"}}));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), DeviceErrorKind::Timeout);
}

TEST(ConnectionDeadline, AReplyThatTricklesInEndsAtItsDeadlineWhileASlowOneIsRead) {
  const Bytes reply = frame(xml(platform::plist::Dictionary{{"Value", "trickled"}}));
  for (const auto& c : streamtest::kReplyReads) {
    SCOPED_TRACE(c.name);
    streamtest::expect_whole_reply_deadline(
        reply, [](StreamPair& pair) { return DeviceConnection(pair.take_client(), "tallowick-test"); },
        [&](DeviceConnection& connection) { return c.read(connection, reply.size()); });
  }
}

// Takes what the client writes, 16 KiB every 50 ms, until the stream ends.
asio::awaitable<void> take_a_trickle(asio::local::stream_protocol::socket& peer) {
  asio::steady_timer pause(peer.get_executor());
  Bytes piece(16 * 1024);
  for (;;) {
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    std::error_code ec;
    co_await peer.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// A connection under a 500 ms stall limit whose peer takes what it writes in a trickle. A small send buffer lets each
// piece taken free room for the next write, so the writes never wait as long as a stall limit.
struct TrickledWrites {
  TrickledWrites() {
    connection.reply_limit = std::chrono::milliseconds(500);
    asio::co_spawn(io, take_a_trickle(pair.peer), asio::detached);
  }
  static quorlet::DeviceSocketPtr with_small_send_buffer(StreamPair& pair) {
    pair.client.set_option(asio::socket_base::send_buffer_size(32 * 1024));
    return pair.take_client();
  }
  asio::io_context io;
  StreamPair pair{io};
  DeviceConnection connection{with_small_send_buffer(pair), "tallowick-test"};
};

TEST(ConnectionDeadline, ARequestTheDeviceTakesInATrickleEndsAtItsDeadline) {
  // A request is bounded in size like a reply (an upload is not): 2 MiB of data, about 2.8 MB as XML, taken at about
  // 320 KB/s would take some nine seconds.
  TrickledWrites link;
  platform::plist::Dictionary request{{"Request", "Pair"}, {"Blob", platform::plist::Data(2 * 1024 * 1024, 7)}};
  const auto [result, took] = streamtest::run_timed(link.io, link.connection.send_plist(std::move(request)));
  streamtest::expect_timeout_at(result, took, link.connection.reply_limit * quorlet::kWholeReplyStalls);
}

TEST(ConnectionDeadline, AnUploadTheDeviceTakesInATrickleGoesOnPastTheDeadlineOfAReply) {
  // An upload grows with its image, so it has the time its size needs: 2 MiB taken at about 320 KB/s takes some six
  // seconds, past the eight stall limits within which a request or a reply must be whole. Both ways of handing the
  // bytes over.
  using namespace std::chrono_literals;
  const auto image = std::make_shared<const Bytes>(2 * 1024 * 1024, 7);
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over" : "borrowed");
    TrickledWrites link;
    auto upload = handed_over ? link.connection.send_raw(image) : link.connection.send_raw(std::span(*image));
    const auto start = std::chrono::steady_clock::now();
    const auto sent = testsupport::run_until_done(link.io, std::move(upload), 60s);
    EXPECT_TRUE(sent) << sent.error().debug();
    EXPECT_GT(std::chrono::steady_clock::now() - start, link.connection.reply_limit * quorlet::kWholeReplyStalls);
  }
}

TEST(ConnectionDeadline, AnUploadTheDeviceTakesAByteAtATimeEndsAtTheDeadlineForItsSize) {
  // A byte every 100 ms never stalls a 500 ms limit, and 64 KiB would take nearly two hours: the upload must still
  // end, once it has had the time of a reply and the time its size needs at the slowest rate allowed.
  using namespace std::chrono_literals;
  const auto image = std::make_shared<const Bytes>(64 * 1024, 7);
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over" : "borrowed");
    asio::io_context io;
    StreamPair pair(io);
    auto trickle = std::make_shared<testsupport::TrickleSwitch>(100ms, testsupport::TrickleSwitch::Way::Writes);
    trickle->turn_on();
    DeviceConnection connection(testsupport::trickling(pair.take_client(), trickle), "tallowick-test");
    connection.reply_limit = 500ms;
    auto upload = handed_over ? connection.send_raw(image) : connection.send_raw(std::span(*image));
    const auto [sent, took] = streamtest::run_timed(io, std::move(upload));
    streamtest::expect_timeout_at(sent, took, quorlet::upload_deadline(connection.reply_limit, image->size()));
  }
}

TEST_F(ConnectionTest, RawReadsTakeExactlyWhatIsAsked) {
  pair.send(Bytes{1, 2, 3, 4, 5});
  const auto none = run(io, connection.read_raw(0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(run(io, connection.read_raw(3)), (Bytes{1, 2, 3}));
  pair.close_peer();
  const auto short_read = run(io, connection.read_raw(4));
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), DeviceErrorKind::Socket);
}

TEST_F(ConnectionTest, RawSendsGoOutInTracedPiecesOf64KiB) {
  auto& log = testsupport::LogCapture::instance();
  log.clear();
  Bytes payload(100000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(run(io, connection.send_raw(payload)));
  EXPECT_EQ(pair.received(payload.size()), payload);
  std::vector<std::string> lines;
  for (const auto& e : log.matching("Writing "))
    if (e.target == "quorlet" && e.level == platform::log::Level::Trace) lines.push_back(e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"Writing 0/1", "Writing 1/1"}));

  log.clear();
  ASSERT_TRUE(run(io, connection.send_raw(Bytes{})));
  EXPECT_TRUE(log.matching("Writing ").empty());
}

TEST_F(ConnectionTest, EveryOperationWithoutASocketIsNoEstablishedConnection) {
  connection.socket.reset();
  EXPECT_EQ(run(io, connection.send_plist(platform::plist::Dictionary{})).error().kind(),
            DeviceErrorKind::NoEstablishedConnection);
  EXPECT_EQ(run(io, connection.read_plist()).error().kind(), DeviceErrorKind::NoEstablishedConnection);
  EXPECT_EQ(run(io, connection.read_raw(0)).error().kind(), DeviceErrorKind::NoEstablishedConnection);
  EXPECT_EQ(run(io, connection.send_raw(Bytes{1})).error().kind(), DeviceErrorKind::NoEstablishedConnection);
  EXPECT_EQ(run(io, connection.rsd_checkin()).error().kind(), DeviceErrorKind::NoEstablishedConnection);
}

struct CheckinCase {
  const char* name;
  std::vector<platform::plist::Dictionary> replies;
  std::string error;  // empty: success
};

TEST(RsdCheckin, SendsTheCheckinAndChecksBothReplies) {
  const std::vector<CheckinCase> cases = {
      {"success", {{{"Request", "RSDCheckin"}}, {{"Request", "StartService"}, {"Extra", 1}}}, ""},
      {"first reply names the second step", {{{"Request", "StartService"}}}, "RSDCheckin request field mismatch"},
      {"first reply without Request", {{{"Other", 1}}}, "missing Request field in RSDCheckin response"},
      {"first Request not a string", {{{"Request", 5}}}, "missing Request field in RSDCheckin response"},
      {"second reply mismatched",
       {{{"Request", "RSDCheckin"}}, {{"Request", "RSDCheckin"}}},
       "StartService request field mismatch"},
      {"second reply without Request",
       {{{"Request", "RSDCheckin"}}, {}},
       "missing Request field in StartService response"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    StreamPair pair(io);
    DeviceConnection connection(pair.take_client(), "checkin-label");
    for (const auto& reply : c.replies) pair.send(frame(xml(reply)));
    const auto result = run(io, connection.rsd_checkin());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().debug();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), DeviceErrorKind::UnexpectedResponse) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
    const Bytes prefix = pair.received(4);
    const Bytes body = pair.received((prefix[0] << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3]);
    EXPECT_EQ(body, xml(platform::plist::Dictionary{
                        {"Label", "checkin-label"}, {"ProtocolVersion", "2"}, {"Request", "RSDCheckin"}}))
        << c.name;
  }
}

}  // namespace
