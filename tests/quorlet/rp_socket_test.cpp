// The control channel's TCP framing: envelopes as compact JSON with sorted keys inside "RPPairing" frames.
#include "quorlet/remote_pairing/socket.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/utf8.h"
#include "stream_pair.h"

namespace {

using namespace quorlet::remote_pairing;
using platform::plist::Dictionary;
using platform::plist::Value;
using streamtest::Bytes;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds the expected frame independently of encode_frame: nine bytes of magic, the body length as
// two bytes with the high one first, then the body. A body of 300 bytes gives the length bytes
// 0x01 0x2C. The magic is a parameter so that a test can send a wrong one.
Bytes frame(const std::string& body, std::string magic = "RPPairing") {
  Bytes out(magic.begin(), magic.end());
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(RpPairingFrame, PairVerifyFailedEventIsThePublishedFrame) {
  const Value event = Dictionary{{"event", Dictionary{{"_0", Dictionary{{"pairVerifyFailed", Dictionary{}}}}}}};
  auto bytes = encode_frame(plain_envelope(event, "host", 3));
  ASSERT_TRUE(bytes.has_value());
  const std::string body =
      R"({"message":{"plain":{"_0":{"event":{"_0":{"pairVerifyFailed":{}}}}}},"originatedBy":"host","sequenceNumber":3})";
  // The body length is pinned as well, so the whole frame comes to 9 + 2 + 110 = 121 bytes.
  EXPECT_EQ(body.size(), 110u);
  EXPECT_EQ(*bytes, frame(body));
  EXPECT_EQ(bytes->size(), 121u);
}

TEST(RpPairingFrame, MembersAreWrittenInAscendingKeyOrder) {
  auto bytes = encode_frame(Dictionary{{"kind", "x"}, {"data", "y"}, {"nested", Dictionary{{"b", 1}, {"a", true}}}});
  ASSERT_TRUE(bytes.has_value());
  // Skips the 11 bytes of magic and length to compare the JSON alone. Sorting applies inside the
  // nested dictionary too, where b was given before a.
  EXPECT_EQ(text_of(Bytes(bytes->begin() + 11, bytes->end())), R"({"data":"y","kind":"x","nested":{"a":true,"b":1}})");
}

TEST(RpPairingFrame, BodiesThatDoNotFitAFrameAreRefused) {
  // 70000 is more than the 65535 that the two length bytes can express, so encoding fails instead
  // of sending a truncated length.
  auto bytes = encode_frame(Dictionary{{"data", std::string(70000, 'a')}});
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), quorlet::DeviceErrorKind::Json);
  // A plist date has no JSON counterpart, so this fails for its type and not for its size.
  EXPECT_FALSE(encode_frame(Dictionary{{"when", platform::plist::Date{}}}).has_value());
}

TEST(RpPairingFrame, EncryptedEnvelopeCarriesBase64) {
  auto bytes = encode_frame(encrypted_envelope(Bytes{0, 1, 2, 3}, "device", 0));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(Bytes(bytes->begin() + 11, bytes->end())),
            R"({"message":{"streamEncrypted":{"_0":"AAECAw=="}},"originatedBy":"device","sequenceNumber":0})");
}

// A body with message.plain._0 is unwrapped to that inner value; other shapes come back whole,
// which leaves an encrypted envelope intact for its own handling. The large integer is 2^64 - 1,
// beyond a signed 64-bit value, so it must stay unsigned. The hundred nested arrays are
// well-formed JSON and are refused for their depth.
TEST(RpPairingFrame, ReceivedBodies) {
  const struct {
    const char* name;
    std::string body;
    std::optional<Value> want;  // nothing: a Json failure
  } cases[] = {
      {"plain body", R"({"message":{"plain":{"_0":{"a":1}}},"originatedBy":"device","sequenceNumber":9})",
       Value(Dictionary{{"a", 1}})},
      {"no message: whole value", R"({"b":[1,2.5,"x",false]})",
       Value(Dictionary{{"b", platform::plist::Array{Value(1), Value(2.5), Value("x"), Value(false)}}})},
      {"encrypted: whole envelope", R"({"message":{"streamEncrypted":{"_0":"AA=="}}})",
       Value(Dictionary{{"message", Dictionary{{"streamEncrypted", Dictionary{{"_0", "AA=="}}}}}})},
      {"null becomes empty text", R"({"message":{"plain":{"_0":null}}})", Value("")},
      {"trailing line feeds", "{\"a\":1}\n\n", Value(Dictionary{{"a", 1}})},
      {"members come back sorted", R"({"b":1,"a":2})", Value(Dictionary{{"a", 2}, {"b", 1}})},
      {"large integer", R"({"n":18446744073709551615})",
       Value(Dictionary{{"n", std::uint64_t{18446744073709551615u}}})},
      {"negative integer", R"({"n":-3})", Value(Dictionary{{"n", -3}})},
      {"empty body", "", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"deep nesting", std::string(100, '[') + std::string(100, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_frame_body({reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()});
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), quorlet::DeviceErrorKind::Json);
    }
  }
}

// Anyone on the network may connect to an offered computer and send a frame: what a broken body says of itself
// reaches the window and the log, and is kept short and printable there.
TEST(RpPairingFrame, ABrokenBodyIsDescribedBrieflyAndPrintably) {
  // The long run of x makes an unshortened quote far exceed the limit checked below. It ends in
  // DEL and in U+009B, a control character that is valid UTF-8 in two bytes, so a check for broken
  // UTF-8 alone would let both through.
  const std::string start = "{\"a\":\"" + std::string(60000, 'x') + "\x7f\xc2\x9b";
  // The JSON reader stops at a broken byte and at a control character, and quotes what it read up to there.
  for (const std::string& body : {start + "\xff\"}", start + "\x1b[2J\"}"}) {
    auto got = decode_frame_body({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), quorlet::DeviceErrorKind::Json);
    const std::string text(got.error().text());
    EXPECT_LE(text.size(), 2048u);
    EXPECT_EQ(text.find_first_of("\x1b\x7f"), std::string::npos) << text.substr(text.size() - 60);
    // Searched as a pair, because either byte may also occur inside a harmless character.
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    // Shortening must not cut a multi-byte character in half.
    EXPECT_TRUE(platform::text::is_valid_utf8(text));
  }
}

TEST(RpPairingSocket, BytesTravelAsCanonicalBase64) {
  asio::io_context io;
  streamtest::StreamPair pair(io);
  RpPairingSocket socket(pair.take_client(), "host");
  EXPECT_EQ(socket.serialize_bytes(Bytes{0, 1, 2, 3}), Value("AAECAw=="));
  EXPECT_EQ(socket.deserialize_bytes(Value("AAECAw==")), Bytes({0, 1, 2, 3}));
  // In order: padding left off, unused bits not zero, a space inside, padding in the middle, and
  // characters outside the alphabet. In the second, x ends in a 1 bit where w has zeros; a lenient
  // decoder would read the same four bytes from both spellings.
  for (const char* bad : {"AAECAw", "AAECAx==", "AAEC Aw==", "AA=ECAw=", "!!!!"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(socket.deserialize_bytes(Value(bad)).has_value());
  }
  EXPECT_FALSE(socket.deserialize_bytes(Value(5)).has_value());
}

TEST(RpPairingSocket, SendsAndReceivesWholeFrames) {
  asio::io_context io;
  streamtest::StreamPair pair(io);
  RpPairingSocket socket(pair.take_client(), "host");
  auto sent = streamtest::run(io, socket.send_plain(Dictionary{{"x", 1}}, 7));
  ASSERT_TRUE(sent.has_value());
  const std::string body = R"({"message":{"plain":{"_0":{"x":1}}},"originatedBy":"host","sequenceNumber":7})";
  // Asks for exactly one frame: the 11 bytes before the body, then the body.
  EXPECT_EQ(pair.received(11 + body.size()), frame(body));

  // The magic is not compared.
  pair.send(frame(R"({"message":{"plain":{"_0":"hello"}}})", "XXXXXXXXX"));
  auto got = streamtest::run(io, socket.recv_plain());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Value("hello"));
}

TEST(RpPairingSocket, AStreamThatEndsInsideAFrameIsASocketFailure) {
  asio::io_context io;
  streamtest::StreamPair pair(io);
  RpPairingSocket socket(pair.take_client(), "host");
  // The magic arrives but the two length bytes never do, so the stream ends inside the header. The
  // failure has to carry early_eof, which tells a cut-off frame from other socket errors.
  pair.send(std::string("RPPairing"));
  pair.close_peer();
  auto got = streamtest::run(io, socket.recv_plain());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), quorlet::DeviceErrorKind::Socket);
  EXPECT_EQ(got.error().io_error(), quorlet::make_error_code(quorlet::StreamErrc::early_eof));
}

}  // namespace
