// The RemoteXPC client against a scripted peer: the set-up it writes, the flags of its sends, and the reassembly
// of messages split over DATA payloads or merged into one, at every boundary.
#include <gtest/gtest.h>

#include <stdexcept>

#include "quorlet/xpc/xpc.h"
#include "support/hex.h"
#include "support/run_until_done.h"
#include "support/scripted_socket.h"

using namespace quorlet;
using namespace quorlet::xpc;
using http2::Bytes;
using http2::DataFrame;
using http2::Frame;
using testsupport::join;
using testsupport::ScriptedSocketState;

namespace {

// The id is 1, the same one the client writes after set-up, so the helper builds the device's
// messages as well as the bytes expected from the client.
Bytes message(std::uint32_t flags, std::optional<XPCObject> body) {
  return XPCMessage::encode({flags, std::nullopt, std::move(body)}, 1);
}
// The stream can be chosen because the set-up also uses stream 3, whose payloads have to be kept
// apart from those of the root stream.
Bytes data_frame(const Bytes& payload, std::uint32_t stream = kRootStream) {
  return DataFrame{payload, stream}.serialize();
}

// The order of the members counts: `io` has to outlive the client, whose socket runs on its
// executor. The peer's state is shared with that socket and stays within the test's reach.
struct Harness {
  asio::io_context io;
  std::shared_ptr<ScriptedSocketState> peer = std::make_shared<ScriptedSocketState>();
  std::optional<RemoteXpcClient> client;

  // Opened as every caller does, unless the test looks at the set-up itself; `written` then holds the preface only.
  explicit Harness(bool open = true) {
    client.emplace(
        *run(RemoteXpcClient::create(std::make_unique<testsupport::ScriptedSocket>(io.get_executor(), peer))));
    // Without opening, `written` keeps all the client has sent, which the test of the set-up
    // compares from the first byte on.
    if (!open) return;
    if (!run(client->open_channels())) throw std::runtime_error("set-up failed");
    peer->written.resize(http2::kConnectionPreface.size());
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // The limit turns a receive that would wait for good into a failure after ten seconds.
    return testsupport::run_until_done(io, std::move(task), std::chrono::seconds(10));
  }
  // The DATA payloads the client wrote on a stream, in order.
  std::vector<Bytes> sent_on(std::uint32_t stream) {
    std::vector<Bytes> out;
    std::span<const std::uint8_t> bytes(peer->written);
    // Relies on `written` beginning with the preface, which is why the constructor cuts back to
    // that length and not to zero.
    bytes = bytes.subspan(http2::kConnectionPreface.size());
    while (!bytes.empty()) {
      auto read = Frame::deserialize(bytes);
      const auto* d = std::get_if<DataFrame>(&(*read)->frame.value);
      if (d && d->stream_id == stream) out.push_back(d->payload);
      bytes = bytes.subspan((*read)->size);
    }
    return out;
  }
};

TEST(RemoteXpc, OpenChannelsWritesTheSetUpInOrder) {
  Harness h(false);
  ASSERT_TRUE(h.run(h.client->open_channels()));
  using namespace http2;
  // A stream's HEADERS come before its first DATA, and the set-up ends back on stream 1 after
  // stream 3 is open. The window update is worked out: HTTP/2 starts a connection's window at
  // 65535, and 65535 + 983041 = 1048576, the same size that the settings give each stream.
  const Bytes expected = join(
      {Bytes(kConnectionPreface.begin(), kConnectionPreface.end()),
       SettingsFrame{{Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)}, 0, 0}.serialize(),
       WindowUpdateFrame{983041, 0}.serialize(), HeadersFrame{1}.serialize(),
       data_frame(message(0x1, XPCObject(XPCDictionary{}))), HeadersFrame{3}.serialize(),
       data_frame(message(0x400001, std::nullopt), 3), data_frame(message(0x201, std::nullopt))});
  EXPECT_EQ(h.peer->written, expected);
}

TEST(RemoteXpc, SendObjectFlags) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->send_object(XPCObject("a"), true)));
  ASSERT_TRUE(h.run(h.client->send_object(XPCObject("b"), false)));
  // The second argument of `send_object` adds the bit 0x10000 and changes nothing else; both
  // messages carry id 1.
  EXPECT_EQ(h.sent_on(1), (std::vector{message(0x10101, XPCObject("a")), message(0x101, XPCObject("b"))}));
}

TEST(RemoteXpc, SendRootWritesTheClientsMessageId) {
  Harness h;
  // The 7 passed in is ignored, and the client's own id is written in its place.
  ASSERT_TRUE(h.run(h.client->send_root({0x1, 7, std::nullopt})));
  EXPECT_EQ(XPCMessage::decode(h.sent_on(1).at(0))->message_id, std::optional<std::uint64_t>(1));
}

// Must not be an empty dictionary, since `recv` would pass over that.
const XPCObject kAnswer = XPCDictionary{{"MessageType", "Handshake"}};

TEST(RemoteXpc, RecvSkipsFlagOnlyMessagesAndEmptyDictionaries) {
  Harness h;
  // The first two messages carry nothing to return, so one call of `recv` has to read on to the
  // third.
  h.peer->reads = {data_frame(message(0x1, std::nullopt)), data_frame(message(0x1, XPCObject(XPCDictionary{}))),
                   data_frame(message(0x101, kAnswer))};
  EXPECT_EQ(h.run(h.client->recv()), kAnswer.to_plist());
}

TEST(RemoteXpc, RecvReturnsANonDictionaryBody) {
  Harness h;
  // Only an empty dictionary is skipped; a body of another type is returned as it is.
  h.peer->reads = {data_frame(message(0x101, XPCObject("text")))};
  EXPECT_EQ(h.run(h.client->recv()), platform::plist::Value("text"));
}

TEST(RemoteXpc, ReplyStreamIsNeverRead) {
  Harness h;
  // Both frames arrive in a single read, the one on stream 3 first. It is a complete, readable
  // message, so the stream number alone keeps it from being returned.
  h.peer->reads = {join({data_frame(message(0x101, XPCObject("on three")), 3), data_frame(message(0x101, kAnswer))})};
  EXPECT_EQ(h.run(h.client->recv()), kAnswer.to_plist());
}

TEST(RemoteXpc, EighteenBytesBufferedReadsOneMorePayload) {
  Harness h;
  const auto whole = message(0x101, kAnswer);
  // The body's length sits at offsets 8 to 15, so 18 bytes already hold it while the message is
  // far from whole. The receive has to fetch the next payload before it decodes anything.
  h.peer->reads = {
      join({data_frame(Bytes(whole.begin(), whole.begin() + 18)), data_frame(Bytes(whole.begin() + 18, whole.end()))})};
  EXPECT_EQ(h.run(h.client->recv()), kAnswer.to_plist());
}

TEST(RemoteXpc, TwoMessagesInOnePayload) {
  Harness h;
  h.peer->reads = {data_frame(join({message(0x101, XPCObject("one")), message(0x101, XPCObject("two"))}))};
  EXPECT_EQ(h.run(h.client->recv()), platform::plist::Value("one"));
  // The second message is already in the client's buffer, so returning it must not touch the
  // socket; on a live connection such a read could wait without end.
  const auto reads = h.peer->reads_done;
  EXPECT_EQ(h.run(h.client->recv()), platform::plist::Value("two"));
  EXPECT_EQ(h.peer->reads_done, reads);
}

TEST(RemoteXpc, WrongMagicFailsEveryReceive) {
  Harness h;
  auto bad = message(0x101, kAnswer);
  bad[0] ^= 0xFF;
  h.peer->reads = {data_frame(bad)};
  const auto expected = DeviceError::xpc(XPCError::malformed_xpc());
  EXPECT_EQ(h.run(h.client->recv()).error(), expected);
  // Nothing more is queued, yet the error is the same and not that of a closed peer: the bad bytes
  // stay in the buffer, and each receive fails on them again.
  EXPECT_EQ(h.run(h.client->recv()).error(), expected);
}

// A whole message whose body is shorter than a payload header, with another message after it: waiting for more
// bytes would hold the stream for good and let its buffer grow with everything the device sends after it.
TEST(RemoteXpc, ABodyTooShortForItsPayloadHeaderIsMalformed) {
  const Bytes payload = XPCObject("a").encode();
  // A length of 0 means no body at all, and from 8 bytes on a payload header is complete, so 1 to
  // 7 are the lengths in between.
  for (std::size_t length = 1; length < 8; ++length) {
    auto short_body = message(0x101, std::nullopt);
    // The length is little-endian and was 0 for a message without a body, so setting its lowest
    // byte sets the whole value.
    short_body[8] = static_cast<std::uint8_t>(length);
    short_body.insert(short_body.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    auto buffer = join({short_body, message(0x101, kAnswer)});
    const auto before = buffer;
    EXPECT_EQ(take_message(buffer),
              Result<std::optional<XPCMessage>>(std::unexpected(DeviceError::xpc(XPCError::malformed_xpc()))))
        << length;
    // A failed take leaves the buffer as it was, which is what makes a later attempt fail in the
    // same way.
    EXPECT_EQ(buffer, before);
  }
}

TEST(RemoteXpc, AnnouncedBodyAboveTheCapIsRefused) {
  Harness h;
  auto header = message(0x101, std::nullopt);
  const std::uint64_t huge = kMaxXpcBodySize + 1;
  // Writes the length as eight little-endian bytes from offset 8, in place of the 0 that a message
  // without a body announces. The value is one above the largest body allowed.
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<std::uint8_t>(huge >> (8 * i));
  h.peer->reads = {data_frame(header)};
  auto r = h.run(h.client->recv());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DeviceErrorKind::UnexpectedResponse);
}

TEST(RemoteXpc, PeerClosingEndsReceive) {
  Harness h;
  // With no reads queued, the scripted peer is at its end from the start, and `recv` returns an
  // error instead of an empty value.
  EXPECT_EQ(h.run(h.client->recv()).error(), DeviceError::unexpected_response("HTTP/2 connection closed by peer"));
}

// The device's set-up messages and its answer, cut into DATA payloads at every byte boundary, and the DATA frames
// themselves cut at every boundary of the byte stream.
TEST(RemoteXpc, ReassemblesAtEveryBoundary) {
  const Bytes stream1 =
      join({message(0x1, std::nullopt), message(0x1, XPCObject(XPCDictionary{})), message(0x101, kAnswer)});
  // Starts at 1 and stops before the full size, so neither payload is empty. Both frames come in
  // one read, which makes the cut fall between payloads and not between socket reads.
  for (std::size_t k = 1; k < stream1.size(); ++k) {
    Harness h;
    h.peer->reads = {join({data_frame(Bytes(stream1.begin(), stream1.begin() + static_cast<std::ptrdiff_t>(k))),
                           data_frame(Bytes(stream1.begin() + static_cast<std::ptrdiff_t>(k), stream1.end()))})};
    ASSERT_EQ(h.run(h.client->recv()), kAnswer.to_plist()) << k;
  }
  // Here each payload is whole and the cuts fall in the byte stream, inside frame headers too,
  // with each chunk delivered as a read of its own.
  for (const auto& chunks :
       testsupport::every_split(join({data_frame(message(0x1, std::nullopt)), data_frame(message(0x101, kAnswer))}))) {
    Harness h;
    h.peer->reads = chunks;
    ASSERT_EQ(h.run(h.client->recv()), kAnswer.to_plist());
  }
}

TEST(RemoteXpc, TakeMessageLeavesWhatFollows) {
  // The three trailing bytes are too few for a message. The first take has to leave them
  // untouched, and the second reports that nothing is ready, which is a success holding no value
  // and not an error.
  auto buffer = join({message(0x1, XPCObject("a")), Bytes{1, 2, 3}});
  auto taken = take_message(buffer);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->message, XPCObject("a"));
  EXPECT_EQ(buffer, (Bytes{1, 2, 3}));
  auto nothing = take_message(buffer);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

}  // namespace
