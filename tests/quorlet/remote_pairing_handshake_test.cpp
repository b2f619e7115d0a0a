// The responder's handshake against a scripted device on a socket pair: what it answers, and the requests it
// refuses without answering.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include <asio/read.hpp>

#include "platform/bytes/byte_reader.h"
#include "quorlet/connection.h"
#include "quorlet/remote_pairing/responder.h"
#include "stream_pair.h"

namespace {

using namespace quorlet::remote_pairing;
using quorlet::DeviceError;

// One frame of the control channel as a device writes it.
std::string frame_of(const nlohmann::json& body) {
  // The device opens the exchange here, so it writes as "host" and the responder's answers carry
  // "device". The number stays 0 because each test sends one request.
  const nlohmann::json envelope{
      {"message", {{"plain", {{"_0", body}}}}}, {"originatedBy", "host"}, {"sequenceNumber", 0}};
  const std::string text = envelope.dump();
  // Nine letters, then the text's length as two bytes with the high one first: a text of 300 bytes
  // gives 0x01 0x2C. Two bytes hold no more than 65535, so bodies built here have to stay below
  // that.
  std::string frame = "RPPairing";
  frame.push_back(static_cast<char>(text.size() >> 8));
  frame.push_back(static_cast<char>(text.size() & 0xFF));
  return frame + text;
}

// The envelope of the next frame the responder wrote.
nlohmann::json read_envelope(streamtest::StreamPair& pair) {
  // The header is read alone first, because the length at offset 9, right behind the nine letters,
  // says how many more bytes belong to this frame.
  const auto header = pair.received(kFrameHeaderSize);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 9), "RPPairing");
  const auto body = pair.received(*platform::bytes::load_be<std::uint16_t>(header, 9));
  return nlohmann::json::parse(body.begin(), body.end());
}

// Whether the responder wrote nothing before its end closed the connection.
bool wrote_nothing(streamtest::StreamPair& pair) {
  // The read blocks until a byte or the end arrives, so the responder has to be destroyed before
  // this is called. A written byte makes the count 1, and a broken connection gives another error
  // than eof; both return false.
  std::uint8_t byte = 0;
  asio::error_code error;
  return asio::read(pair.peer, asio::buffer(&byte, 1), error) == 0 && error == asio::error::eof;
}

// The two identifiers are overwritten with fixed texts so that the expected answer can be written
// out in full and compared as a whole.
HostInfo test_host() {
  HostInfo host = HostInfo::make("tallowick-abc123", "Mac17,7");
  host.udid = "host-udid";
  host.identifier = "host-identifier";
  return host;
}

// Null options leave `hostOptions` out altogether, while an empty object sends it empty; the
// responder has to accept both. The 19 differs from the 26 expected back, so an answer that merely
// echoed the request would be noticed.
nlohmann::json handshake_with(nlohmann::json options) {
  nlohmann::json inner{{"wireProtocolVersion", 19}};
  if (!options.is_null()) inner["hostOptions"] = std::move(options);
  return {{"request", {{"_0", {{"handshake", {{"_0", inner}}}}}}}};
}

TEST(RemotePairingHandshake, AnswersWithItsVersionsOptionsAndIdentity) {
  // Four ways of not asking for pair-verify: no options, false, a text in place of a boolean, and
  // empty options. Only a real `true` counts as asking, which the refused requests below cover.
  for (const auto& options : {nlohmann::json(), nlohmann::json{{"attemptPairVerify", false}},
                              nlohmann::json{{"attemptPairVerify", "yes"}}, nlohmann::json::object()}) {
    SCOPED_TRACE(options.dump());
    asio::io_context io;
    streamtest::StreamPair pair(io);
    const HostInfo host = test_host();
    RemotePairingResponder responder(RpPairingSocket(pair.take_client(), "device"), host);
    // The request waits in the socket's buffer before the handshake starts, so one thread can play
    // both ends.
    pair.send(frame_of(handshake_with(options)));
    auto answered = streamtest::run(io, responder.handshake());
    ASSERT_TRUE(answered.has_value()) << answered.error().debug();
    // The counter moves on after the answer is written: the envelope below still carries 0, and
    // the next one would carry 1.
    EXPECT_EQ(responder.sequence_number(), 1u);

    const auto envelope = read_envelope(pair);
    EXPECT_EQ(envelope["originatedBy"], "device");
    EXPECT_EQ(envelope["sequenceNumber"], 0);
    const auto& response = envelope["message"]["plain"]["_0"]["response"];
    EXPECT_EQ(response["forRequestIdentifier"], 0);
    // The whole object is compared, so a key added to the answer fails here just as a missing or
    // changed one does.
    const auto expected = nlohmann::json::parse(R"({
      "wireProtocolVersion": 26,
      "minimumSupportedWireProtocolVersion": 8,
      "deviceOptions": {"allowsPairSetup": true, "allowsPinlessPairing": false,
                        "allowsIncomingTunnelConnections": false, "allowsUpgradeOfLockdownPairings": false,
                        "allowsSharingSensitiveInfo": false},
      "peerDeviceInfo": {"udid": "host-udid", "deviceKVSIncludesSensitiveInfo": false,
                         "identifier": "host-identifier", "name": "tallowick-abc123", "model": "Mac17,7"}})");
    EXPECT_EQ(response["_1"]["handshake"]["_0"], expected);
  }
}

TEST(RemotePairingHandshake, TheAnnouncedVersionIsTheAdvertisedOne) {
  const HostInfo host = test_host();
  // If no "ver" property turns up, the text stays empty and the comparison fails, since a number
  // never prints as an empty text.
  std::string advertised;
  for (const auto& [key, value] : host.txt_properties("id")) {
    if (key == "ver") advertised = value;
  }
  EXPECT_EQ(advertised, std::to_string(host.version));
}

TEST(RemotePairingHandshake, RefusedRequestsGetNoAnswer) {
  // Each body travels in a well-formed frame, so the refusal comes from its content. The last
  // three share one text because the lookup of request._0.handshake._0 fails at different depths:
  // no `request` key, a number at the end of the path, and a text where the first dictionary
  // belongs.
  const struct {
    const char* name;
    nlohmann::json body;
    const char* text;
  } cases[] = {
      {"pair-verify asked", handshake_with({{"attemptPairVerify", true}}),
       "unexpected response from device: device requested pair-verify; only device-initiated pair-setup is "
       "supported"},
      {"no request",
       {{"event", {{"_0", {}}}}},
       "unexpected response from device: missing request._0.handshake._0 in device handshake"},
      {"handshake not a dictionary",
       {{"request", {{"_0", {{"handshake", {{"_0", 19}}}}}}}},
       "unexpected response from device: missing request._0.handshake._0 in device handshake"},
      {"request not a dictionary",
       {{"request", "handshake"}},
       "unexpected response from device: missing request._0.handshake._0 in device handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    streamtest::StreamPair pair(io);
    {
      // The responder owns its end of the pair and lives in this inner scope, so the connection is
      // closed by the time `wrote_nothing` waits for the end of the stream.
      RemotePairingResponder responder(RpPairingSocket(pair.take_client(), "device"), test_host());
      pair.send(frame_of(c.body));
      auto answered = streamtest::run(io, responder.handshake());
      ASSERT_FALSE(answered.has_value());
      EXPECT_EQ(answered.error().message(), c.text);
      // Still 0, because the counter rises only with a written answer.
      EXPECT_EQ(responder.sequence_number(), 0u);
    }
    EXPECT_TRUE(wrote_nothing(pair));
  }
}

TEST(RemotePairingHandshake, AClosedConnectionFailsTheHandshake) {
  asio::io_context io;
  streamtest::StreamPair pair(io);
  RemotePairingResponder responder(RpPairingSocket(pair.take_client(), "device"), test_host());
  // Closed before the handshake begins, so its first read meets the end of the stream and reports
  // a socket error at once instead of waiting for the timeout.
  pair.close_peer();
  auto answered = streamtest::run(io, responder.handshake());
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().kind(), quorlet::DeviceErrorKind::Socket);
}

TEST(RemotePairingHandshake, ADeviceThatConnectsButSendsNothingTimesOut) {
  asio::io_context io;
  streamtest::StreamPair pair(io);
  RemotePairingResponder responder(RpPairingSocket(pair.take_client(), "device"), test_host());
  const auto start = std::chrono::steady_clock::now();
  // The 30 seconds limit the test, not the handshake, and have to stay above `kReplyTimeout`;
  // otherwise the run would be cut off before the handshake's own timeout could be seen.
  auto answered = testsupport::run_until_done(io, responder.handshake(), std::chrono::seconds(30));
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), DeviceError::timeout());
  // Measured on the real clock, so the test takes at least `kReplyTimeout`. The lower bound shows
  // that the error came from waiting and not from an early failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, quorlet::kReplyTimeout);
}

}  // namespace
