// The control-channel client's message handling against a scripted peer that answers each frame with a canned
// JSON body: pairing-data replies and refusals, the handshake, counters, and pair-verify's checks of M2 and M4.
#include "quorlet/remote_pairing/remote_pairing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/bytes/byte_reader.h"
#include "platform/plist/base64.h"
#include "stream_pair.h"

namespace {

using namespace quorlet::remote_pairing;
using quorlet::DeviceError;
using Client = RemotePairingClient<RpPairingSocket>;
using streamtest::Bytes;

// Builds the wire form: nine bytes of marker, the body's length as two bytes with the high one
// first, then the body. A body of 300 bytes gets 0x01 0x2c. The length has sixteen bits, so a body
// above 65535 bytes would be announced with the wrong size.
std::string frame(const std::string& body) {
  std::string out = "RPPairing";
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size() & 0xff);
  return out + body;
}

// `inner` is pasted in unescaped, so it must be a complete JSON value; a text needs its own
// quotes, as in the "body is text" case.
std::string plain(const std::string& inner) { return R"({"message":{"plain":{"_0":)" + inner + "}}}"; }

// The nesting here is the path that Peer::sent_record walks in the other direction; base64 text
// needs no JSON escaping.
std::string pairing_data(const Bytes& record) {
  return plain(R"({"event":{"_0":{"pairingData":{"_0":{"data":")" + platform::plist::base64_encode(record) +
               R"(","kind":"verifyManualPairing","startNewSession":false}}}}})");
}

// Reads one frame from the client for each reply and answers it (an empty reply answers nothing); what the
// client sent is kept, parsed, in `received`.
struct Peer {
  // The stream pair is bound to this io_context, so the context must be declared before the Peer
  // and outlive it.
  explicit Peer(asio::io_context& io) : pair(io) {}

  Client client() { return Client(RpPairingSocket(pair.take_client(), "host"), "test-host"); }

  // Only queues the coroutine: nothing is read until the io_context runs. It captures `this`, so
  // the Peer must stay in place while it runs. It reads as many frames as there are replies and
  // then stops. Being detached, it drops a read or parse error silently, which then shows only as
  // a missing entry in `received`.
  void script(asio::io_context& io, std::vector<std::string> replies) {
    asio::co_spawn(
        io,
        [this, replies]() -> asio::awaitable<void> {
          for (const auto& reply : replies) {
            // Eleven bytes are the nine of the marker and the two of the length, which therefore
            // starts at offset 9.
            std::array<std::uint8_t, 11> header{};
            co_await asio::async_read(pair.peer, asio::buffer(header), asio::use_awaitable);
            std::string body(*platform::bytes::load_be<std::uint16_t>(header, 9), '\0');
            co_await asio::async_read(pair.peer, asio::buffer(body), asio::use_awaitable);
            // Stored before the answer is written, so once the client has a reply, the request
            // that led to it can be inspected.
            received.push_back(nlohmann::json::parse(body));
            if (!reply.empty()) co_await asio::async_write(pair.peer, asio::buffer(frame(reply)), asio::use_awaitable);
          }
        },
        asio::detached);
  }

  // The TLV8 record of the i-th pairing-data message the client sent.
  Bytes sent_record(std::size_t i) const {
    // The index counts all received frames, whatever their kind: a handshake sent first would move
    // M1 from 0 to 1. The keys must exist, because operator[] on a const json does not add missing
    // ones.
    const std::string data = received.at(i)["message"]["plain"]["_0"]["event"]["_0"]["pairingData"]["_0"]["data"];
    return *platform::plist::base64_decode(data);
  }

  streamtest::StreamPair pair;
  std::vector<nlohmann::json> received;
};

TEST(RemotePairingClient, StartsWithZeroSessionKeyAndItsChannelKeys) {
  asio::io_context io;
  Peer peer(io);
  Client client = peer.client();
  EXPECT_EQ(Bytes(client.session_key().begin(), client.session_key().end()), Bytes(32, 0));
  EXPECT_EQ(client.sequence_number(), 0u);
  EXPECT_EQ(client.encryption_sequence(), 0u);
  // The first of the pair is the client's key and the second the server's. The client must hold
  // the same two from the start, and they must differ so that the directions do not share a key.
  const auto [c, s] = derive_channel_keys(Bytes(32, 0));
  EXPECT_EQ(client.client_key(), c);
  EXPECT_EQ(client.server_key(), s);
  EXPECT_NE(c, s);
  EXPECT_EQ(derive_channel_keys(Bytes(32, 0)).first, c);
  EXPECT_EQ(
      client.peer_device_info().error(),
      DeviceError::unexpected_response("paired peer device info is only available after a successful pair() call"));
}

// These replies are read without a request before them, so the sequence number, which counts sent
// frames, has to stay at 0.
TEST(RemotePairingClient, PairingDataReplies) {
  const auto rejected = [](const std::string& inside) {
    return plain(R"({"event":{"_0":{"pairingRejectedWithError":)" + inside + "}}}");
  };
  // `want` is a whole Result, so one comparison covers values and errors. Data is handed on
  // undecoded and in whatever JSON type it came, text or number. In the long reason the escape and
  // the newline each become "?", giving the 7 characters "?[2J?no"; 1017 more fill the limit of
  // 1024, and "..." follows.
  const struct {
    const char* name;
    std::string reply;
    quorlet::Result<platform::plist::Value> want;
  } cases[] = {
      {"data", plain(R"({"event":{"_0":{"pairingData":{"_0":{"data":"AAE=","kind":"x"}}}}})"),
       platform::plist::Value("AAE=")},
      {"data wins over a rejection",
       plain(R"({"event":{"_0":{"pairingData":{"_0":{"data":5}},"pairingRejectedWithError":{}}}})"),
       platform::plist::Value(5)},
      {"rejection with reason", rejected(R"({"wrappedError":{"userInfo":{"NSLocalizedDescription":"no"}}})"),
       std::unexpected(DeviceError::remote_pairing(RemotePairingError::pairing_rejected("no")))},
      // The device's reason is shown: bounded, and with nothing in it that could garble the window or a terminal.
      {"rejection with a long reason full of escapes",
       rejected(R"({"wrappedError":{"userInfo":{"NSLocalizedDescription":"\u001b[2J\nno)" + std::string(5000, 'o') +
                R"("}}})"),
       std::unexpected(DeviceError::remote_pairing(
           RemotePairingError::pairing_rejected("?[2J?no" + std::string(1024 - 7, 'o') + "...")))},
      {"rejection with a number", rejected(R"({"wrappedError":{"userInfo":{"NSLocalizedDescription":3}}})"),
       std::unexpected(DeviceError::remote_pairing(RemotePairingError::pairing_rejected("")))},
      {"rejection without reason", rejected("{}"),
       std::unexpected(DeviceError::remote_pairing(RemotePairingError::pairing_rejected("")))},
      {"empty event", plain(R"({"event":{"_0":{}}})"),
       std::unexpected(DeviceError::unexpected_response("pairing data response contained neither data nor rejection"))},
      {"pairingData without data", plain(R"({"event":{"_0":{"pairingData":{"_0":{}}}}})"),
       std::unexpected(DeviceError::unexpected_response("pairing data response contained neither data nor rejection"))},
      {"event without _0", plain(R"({"event":{}})"),
       std::unexpected(DeviceError::unexpected_response("missing event._0 in pairing data response"))},
      {"event is text", plain(R"({"event":"x"})"),
       std::unexpected(DeviceError::unexpected_response("missing event._0 in pairing data response"))},
      {"body is text", plain(R"("x")"),
       std::unexpected(DeviceError::unexpected_response("missing event._0 in pairing data response"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    Client client = peer.client();
    // The frame is written before the client starts to read; no script is needed, since the client
    // sends nothing that the peer would have to take.
    peer.pair.send(frame(c.reply));
    EXPECT_EQ(streamtest::run(io, client.receive_pairing_data()), c.want);
    EXPECT_EQ(client.sequence_number(), 0u);
  }
  EXPECT_EQ(DeviceError::remote_pairing(RemotePairingError::pairing_rejected("")).message(), "Pairing rejected: ");
}

TEST(RemotePairingClient, PairVerifyFailedAdvancesTheCounterOnlyWhenSent) {
  asio::io_context io;
  Peer peer(io);
  Client client = peer.client();
  // One empty reply makes the peer take the frame and stay silent, as this message expects no
  // answer.
  peer.script(io, {""});
  ASSERT_TRUE(streamtest::run(io, client.send_pair_verify_failed()).has_value());
  // Sending can finish before the peer has read the frame; these 50 ms let its coroutine fill
  // `received`.
  io.run_for(std::chrono::milliseconds(50));
  // The frame carries the number as it was before the send, 0, and the counter then moves to 1.
  EXPECT_EQ(client.sequence_number(), 1u);
  ASSERT_EQ(peer.received.size(), 1u);
  EXPECT_EQ(peer.received[0]["sequenceNumber"], 0);
  EXPECT_EQ(peer.received[0]["message"]["plain"]["_0"],
            nlohmann::json::parse(R"({"event":{"_0":{"pairVerifyFailed":{}}}})"));

  asio::io_context io2;
  Peer closed(io2);
  Client lonely = closed.client();
  // Writing to a closed connection can raise SIGPIPE, whose default action ends the process. With
  // the signal ignored, the write returns an error that the client can report.
  closed.pair.close_peer();
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(streamtest::run(io2, lonely.send_pair_verify_failed()).has_value());
  // A failed send uses up no number.
  EXPECT_EQ(lonely.sequence_number(), 0u);
}

TEST(RemotePairingClient, HandshakeAnswers) {
  // Whatever stands under response._1.handshake._0 is returned as it is, even a bare number; a
  // break at any tested level of that path gives one and the same error.
  const struct {
    const char* name;
    std::string reply;
    quorlet::Result<platform::plist::Value> want;
  } cases[] = {
      {"empty handshake", plain(R"({"response":{"_1":{"handshake":{"_0":{}}}}})"),
       platform::plist::Value(platform::plist::Dictionary{})},
      {"any value", plain(R"({"response":{"_1":{"handshake":{"_0":7}}}})"), platform::plist::Value(7)},
      {"response is text", plain(R"({"response":"x"})"),
       std::unexpected(DeviceError::unexpected_response("missing handshake response in attemptPairVerify"))},
      {"no _0", plain(R"({"response":{"_1":{"handshake":{}}}})"),
       std::unexpected(DeviceError::unexpected_response("missing handshake response in attemptPairVerify"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    Client client = peer.client();
    peer.script(io, {c.reply});
    EXPECT_EQ(streamtest::run(io, client.attempt_pair_verify()), c.want);
    // The request went out, so its number is spent even where the answer turns out to be
    // malformed.
    EXPECT_EQ(client.sequence_number(), 1u);
    // Compares the whole object, so an additional field in the request would fail here too.
    EXPECT_EQ(
        peer.received[0]["message"]["plain"]["_0"],
        nlohmann::json::parse(
            R"({"request":{"_0":{"handshake":{"_0":{"hostOptions":{"attemptPairVerify":true},"wireProtocolVersion":19}}}}})"));
  }
}

TEST(RemotePairingClient, ADeviceThatStopsAnsweringEndsTheStepWithATimeout) {
  const RpPairingFile file = RpPairingFile::generate("test-host");
  const struct {
    const char* name;
    // The first step drops the handshake's value to fit Result<void>; it is a coroutine but
    // captures nothing. The second is a plain function that returns the client's own awaitable, so
    // its reference to `file` is not kept in a coroutine of its own.
    std::function<asio::awaitable<quorlet::Result<void>>(Client&)> step;
  } cases[] = {
      {"handshake",
       [](Client& client) -> asio::awaitable<quorlet::Result<void>> {
         auto answer = co_await client.attempt_pair_verify();
         if (!answer) co_return std::unexpected(answer.error());
         co_return quorlet::Result<void>{};
       }},
      {"pair-verify", [&file](Client& client) { return client.pair_verify(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    Client client = peer.client();
    // The peer takes the first frame and then says nothing while its end stays open, so the client
    // sees silence and not a closed connection.
    peer.script(io, {""});
    EXPECT_EQ(testsupport::run_until_done(io, c.step(client), std::chrono::seconds(20)),
              quorlet::Result<void>(std::unexpected(DeviceError::timeout())));
  }
}

TEST(RemotePairingClient, PairVerifyRefusesBrokenSecondMessages) {
  const Bytes key31(31, 9);
  const struct {
    const char* name;
    Bytes m2;
    DeviceError error;
    // Also the expected sequence number: 1 when M1 alone was sent, 2 when pairVerifyFailed
    // followed it. A malformed M2 ends the step without that second frame.
    std::size_t frames_sent;
  } cases[] = {
      {"error item",
       {0x06, 0x01, 0x02, 0x07, 0x01, 0x02},
       DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()),
       2},
      {"no public key",
       {0x06, 0x01, 0x02, 0x05, 0x00},
       DeviceError::unexpected_response("missing public key in pair-verify TLV data"),
       1},
      {"31-byte key",
       [&] {
         // The length byte agrees with the 31 bytes that follow, so the record itself parses and
         // the refusal is about the size of the key.
         Bytes m2 = {0x06, 0x01, 0x02, 0x03, 31};
         m2.insert(m2.end(), key31.begin(), key31.end());
         return m2;
       }(),
       DeviceError::not_enough_bytes(31, 32), 1},
      {"unknown type", {0x1E, 0x00}, DeviceError::remote_pairing(RemotePairingError::unknown_tlv(30)), 1},
      {"known identity missing: a good key",
       [] {
         // This key has the right length, so the check goes on to the device's identity, which a
         // freshly generated file does not hold.
         Bytes m2 = {0x06, 0x01, 0x02, 0x03, 32};
         m2.insert(m2.end(), 32, 9);
         return m2;
       }(),
       DeviceError::remote_pairing(RemotePairingError::pair_verify_failed()), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Peer peer(io);
    Client client = peer.client();
    // The second, silent entry takes a pairVerifyFailed frame if one comes; otherwise the
    // coroutine is left waiting.
    peer.script(io, {pairing_data(c.m2), ""});
    auto file = quorlet::remote_pairing::RpPairingFile::generate("host");
    auto result = streamtest::run(io, client.pair_verify(file));
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(client.sequence_number(), c.frames_sent);
    const Bytes m1 = peer.sent_record(0);
    // 3 bytes of State item, 2 of type and length, and 32 of public key make 37; 0x20 is that
    // length of 32.
    ASSERT_EQ(m1.size(), 37u);
    EXPECT_EQ(Bytes(m1.begin(), m1.begin() + 5), (Bytes{0x06, 0x01, 0x01, 0x03, 0x20}));
  }
  // The arguments are the size found and then the size needed, while the text names them the other
  // way round.
  EXPECT_EQ(DeviceError::not_enough_bytes(31, 32).message(), "not enough bytes, expected 32, got 31");
}

}  // namespace
