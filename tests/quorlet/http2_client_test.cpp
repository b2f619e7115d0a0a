// The HTTP/2 client driven by a scripted peer: what it writes, its send windows and stream queues, with the peer's
// bytes split and merged at every boundary.
#include <gtest/gtest.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/async/timeout.h"
#include "quorlet/xpc/http2/http2.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/run_until_done.h"
#include "support/scripted_socket.h"

using namespace quorlet;
using namespace quorlet::xpc::http2;
using testsupport::hex;
using testsupport::join;
using testsupport::ScriptedSocketState;

namespace {

// Copies the preface constant into a Bytes value so that it can be compared directly with what the
// scripted peer received.
Bytes preface() { return Bytes(kConnectionPreface.begin(), kConnectionPreface.end()); }

// Every frame in `bytes`, in order.
std::vector<Frame> frames_in(std::span<const std::uint8_t> bytes) {
  // Each pass takes one frame off the front of the view and moves on by the size that deserialize
  // reports. A parse error and an incomplete tail both throw, so a stray byte after the last frame
  // fails the test instead of being dropped.
  std::vector<Frame> out;
  while (!bytes.empty()) {
    auto read = Frame::deserialize(bytes);
    if (!read || !*read) throw std::runtime_error("not whole frames");
    out.push_back((*read)->frame);
    bytes = bytes.subspan((*read)->size);
  }
  return out;
}

// A client joined to a scripted socket. The socket moves into the client, while the test keeps a
// share of its state: `reads` is what the peer will send and `written` is what the client sent.
// Once the scripted reads are used up, the next read sees the peer close the connection, so a test
// that waits for too much ends with an error.
struct Harness {
  // Declared before the client so that it is destroyed after it: the client's socket was built on
  // this context's executor.
  asio::io_context io;
  std::shared_ptr<ScriptedSocketState> peer = std::make_shared<ScriptedSocketState>();
  // Optional because the client comes out of a coroutine, which can only be run once `io` and
  // `peer` exist.
  std::optional<Http2Client> client;

  Harness() {
    client.emplace(*run(Http2Client::create(std::make_unique<testsupport::ScriptedSocket>(io.get_executor(), peer))));
    // Drops the preface that create wrote, so that `written` starts empty in each test.
    peer->written.clear();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Drives the context until the task is done, with ten seconds as the limit for a task that
    // hangs.
    return testsupport::run_until_done(io, std::move(task), std::chrono::seconds(10));
  }
  void script(std::initializer_list<Bytes> reads) {
    // Each element becomes a separate entry in the peer's reads. Frames that should arrive
    // together have to be joined into one element first.
    for (const auto& r : reads) peer->reads.push_back(r);
  }
  // Parses what the client wrote and then empties the buffer, so a second call reports only later
  // frames.
  std::vector<Frame> written_frames() {
    auto out = frames_in(peer->written);
    peer->written.clear();
    return out;
  }
};

// The fill byte is the same 0x61 that the sending tests use for their payloads, so the expected
// frames compare equal to the written ones.
Frame data(std::size_t n, std::uint32_t stream) { return Frame{DataFrame{Bytes(n, 0x61), stream}}; }
Frame update(std::uint32_t increment, std::uint32_t stream) { return Frame{WindowUpdateFrame{increment, stream}}; }

TEST(Http2Client, CreateWritesThePrefaceOnly) {
  asio::io_context io;
  auto peer = std::make_shared<ScriptedSocketState>();
  auto client = testsupport::run_until_done(
      io, Http2Client::create(std::make_unique<testsupport::ScriptedSocket>(io.get_executor(), peer)),
      std::chrono::seconds(10));
  ASSERT_TRUE(client);
  EXPECT_EQ(peer->written, preface());
  // 65535 is the window HTTP/2 prescribes before any SETTINGS or WINDOW_UPDATE arrives. Create
  // returns without having read anything from the peer.
  EXPECT_EQ(client->session().connection_send_window(), 65535);
  EXPECT_EQ(client->session().initial_stream_window(), 65535);
}

TEST(Http2Client, OpenStreamWritesEmptyHeadersAndKeepsQueuedPayloads) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->open_stream(1)));
  h.script({DataFrame{{1}, 1}.serialize()});
  ASSERT_TRUE(h.run(h.client->read()));
  // Reading the DATA frame also wrote window updates. They are removed so that the next check sees
  // the second open_stream alone.
  h.peer->written.clear();
  ASSERT_TRUE(h.run(h.client->open_stream(1)));
  // Length 0, type 1 (HEADERS), flags 4 (END_HEADERS), stream 1. Opening the stream again writes
  // the frame again, but must not reset the queue that already holds the byte 1.
  EXPECT_EQ(h.peer->written, hex("00 00 00 01 04 00 00 00 01"));
  EXPECT_EQ(h.run(h.client->read_data(1)), Bytes{1});
}

TEST(Http2Client, FortyThousandBytesGoOutInThreeChunks) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->send(Bytes(40000, 0x61), 1)));
  // 40000 is 16384 + 16384 + 7232. Both windows fall by the whole payload, 65535 - 40000 = 25535,
  // so no read is needed on the way.
  EXPECT_EQ(h.written_frames(), (std::vector{data(16384, 1), data(16384, 1), data(7232, 1)}));
  EXPECT_EQ(h.client->session().connection_send_window(), 25535);
  EXPECT_EQ(h.client->stream_send_window(1), 25535);
}

TEST(Http2Client, FourthChunkWaitsForBothWindowUpdates) {
  Harness h;
  // The stream has to be open before its window update arrives, because an update for a stream
  // never opened is a connection error.
  ASSERT_TRUE(h.run(h.client->open_stream(1)));
  h.peer->written.clear();
  // After three chunks both windows are at 16383: one more byte of connection window is not enough without the
  // stream's update, and the last chunk waits for the connection again.
  h.script({WindowUpdateFrame{1, 0}.serialize(), WindowUpdateFrame{70000, 1}.serialize(),
            WindowUpdateFrame{70000, 0}.serialize()});
  // Three chunks take 49152 bytes and leave 16383 in each window. The first update lifts the
  // connection to 16384 and the second lifts the stream to 86383, so the fourth chunk goes out and
  // leaves 0 and 69999. The last 4464 bytes need the third update: the connection ends at 70000 -
  // 4464 = 65536 and the stream at 69999 - 4464 = 65535.
  ASSERT_TRUE(h.run(h.client->send(Bytes(70000, 0x61), 1)));
  // The fourth frame is a full 16384 bytes: a chunk waits until it fits whole and is not cut down
  // to the 16383 bytes that were free.
  EXPECT_EQ(h.written_frames(),
            (std::vector{data(16384, 1), data(16384, 1), data(16384, 1), data(16384, 1), data(4464, 1)}));
  EXPECT_EQ(h.peer->reads_done, 3u);
  EXPECT_EQ(h.client->session().connection_send_window(), 65536);
  EXPECT_EQ(h.client->stream_send_window(1), 65535);
}

TEST(Http2Client, WaitingSendFailsWhenThePeerCloses) {
  Harness h;
  // Nothing is scripted, so when the fourth chunk finds 16383 bytes of window and the client reads
  // for an update, it meets the end of the connection. The send has to report that and not wait
  // on.
  auto sent = h.run(h.client->send(Bytes(70000, 0x61), 1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), DeviceError::unexpected_response("HTTP/2 connection closed by peer"));
  EXPECT_EQ(h.written_frames().size(), 3u);  // chunks already written stay written
}

TEST(Http2Client, EmptyPayloadNeverWaits) {
  Harness h;
  // An initial window of 0 leaves stream 1 without any room to send. If the empty payload waited
  // for room, the send would read past the script and fail.
  h.script({SettingsFrame{{Setting::initial_window_size(0)}, 0, 0}.serialize()});
  ASSERT_TRUE(h.run(h.client->read()));
  h.peer->written.clear();
  ASSERT_TRUE(h.run(h.client->send({}, 1)));
  // An empty payload still produces a frame: DATA of length 0 on stream 1, which costs no window.
  EXPECT_EQ(h.peer->written, hex("00 00 00 00 00 00 00 00 01"));
  EXPECT_EQ(h.client->stream_send_window(1), 0);
}

TEST(Http2Client, InitialWindowSizeMovesExistingWindowsAndIsAcknowledged) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->send(Bytes(1000, 0x61), 1)));
  h.peer->written.clear();
  // The setting changes existing stream windows by the difference between the new and old initial
  // size: 1048576 - 65535 = 983041, added to the remaining 64535, gives 1047576. The 1000 bytes
  // already sent stay counted.
  h.script(
      {SettingsFrame{{Setting::initial_window_size(1048576), Setting::max_concurrent_streams(5)}, 0, 0}.serialize()});
  ASSERT_TRUE(h.run(h.client->read()));
  // The acknowledgement is an empty SETTINGS frame (type 4) with the ACK flag on stream 0.
  EXPECT_EQ(h.peer->written, hex("00 00 00 04 01 00 00 00 00"));
  EXPECT_EQ(h.client->stream_send_window(1), 1048576 - 1000);
  EXPECT_EQ(h.client->session().initial_stream_window(), 1048576);
  // SETTINGS does not touch the connection window; only a WINDOW_UPDATE on stream 0 raises it.
  EXPECT_EQ(h.client->session().connection_send_window(), 65535 - 1000);
  // Stream 7 was never used, so its window is reported as the current initial size.
  EXPECT_EQ(h.client->stream_send_window(7), 1048576);
}

TEST(Http2Client, SettingsAcknowledgementGetsNoAnswer) {
  Harness h;
  // Answering an acknowledgement with another one would keep two peers acknowledging each other
  // without end.
  h.script({SettingsFrame{{}, 0, kFlagAck}.serialize()});
  ASSERT_TRUE(h.run(h.client->read()));
  EXPECT_TRUE(h.peer->written.empty());
}

TEST(Http2Client, ZeroInitialWindowMakesWindowsNegativeUntilUpdated) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->open_stream(1)));
  ASSERT_TRUE(h.run(h.client->send(Bytes(1000, 0x61), 1)));
  h.script(
      {SettingsFrame{{Setting::initial_window_size(0)}, 0, 0}.serialize(), WindowUpdateFrame{1500, 1}.serialize()});
  ASSERT_TRUE(h.run(h.client->read()));
  // 64535 bytes were left and the setting takes 65535 away, which gives -1000. The window must be
  // signed and must not be clamped at 0, or the next update would grant too much.
  EXPECT_EQ(h.client->stream_send_window(1), -1000);
  h.peer->written.clear();
  // The send itself reads the second scripted frame: -1000 + 1500 = 500, just enough for the
  // payload, and the window ends at 0.
  ASSERT_TRUE(h.run(h.client->send(Bytes(500, 0x61), 1)));
  EXPECT_EQ(h.written_frames(), std::vector{data(500, 1)});
  EXPECT_EQ(h.client->stream_send_window(1), 0);
}

TEST(Http2Client, DataIsQueuedAndItsSizeReturned) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->open_stream(1)));
  h.peer->written.clear();
  h.script({DataFrame{Bytes(100, 7), 1}.serialize(), DataFrame{{}, 1}.serialize()});
  ASSERT_TRUE(h.run(h.client->read()));
  // The credit goes back when the frame is received, before anyone calls read_data: first for the
  // connection, then for the stream.
  EXPECT_EQ(h.written_frames(), (std::vector{update(100, 0), update(100, 1)}));
  ASSERT_TRUE(h.run(h.client->read()));
  // An empty DATA frame used no window, so nothing is returned. An update with an increment of 0
  // would itself be an error in HTTP/2.
  EXPECT_TRUE(h.peer->written.empty());
  EXPECT_EQ(h.run(h.client->read_data(1)), Bytes(100, 7));
  // The empty payload is queued as an entry of its own, so it is handed out and not skipped.
  EXPECT_EQ(h.run(h.client->read_data(1)), Bytes{});
}

// The peer may not open streams: DATA or a window update for a stream the client never opened ends the connection
// before anything is queued or answered.
TEST(Http2Client, FramesOnAStreamNeverOpenedAreAConnectionError) {
  auto& log = testsupport::LogCapture::instance();
  // The capture is one shared instance, so events logged by earlier tests have to go before one
  // event is looked for.
  log.clear();
  Harness h;
  h.script({DataFrame{{9}, 5}.serialize()});
  auto read = h.run(h.client->read_data(5));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            DeviceError::unexpected_response("HTTP/2 peer sent a frame for stream 5, which was never opened"));
  EXPECT_TRUE(log.one_event("Received message for stream ID 5 not in cache", platform::log::Level::Warn,
                            "quorlet::xpc::http2"));
  // No window update was written for the refused byte.
  EXPECT_TRUE(h.peer->written.empty());

  // A second connection, because the first one has already failed.
  Harness g;
  g.script({WindowUpdateFrame{10, 7}.serialize()});
  EXPECT_EQ(g.run(g.client->read()).error(),
            DeviceError::unexpected_response("HTTP/2 peer sent a frame for stream 7, which was never opened"));
}

TEST(Http2Client, WindowUpdateCreatesAMissingStreamWindow) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->open_stream(9)));
  h.script({WindowUpdateFrame{10, 9}.serialize()});
  ASSERT_TRUE(h.run(h.client->read()));
  // The update adds to the default window of the newly opened stream: 65535 + 10 = 65545.
  EXPECT_EQ(h.client->stream_send_window(9), 65545);
}

TEST(Http2Client, ReadDataReturnsPayloadsOneByOneInOrder) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->open_stream(1)));
  ASSERT_TRUE(h.run(h.client->open_stream(3)));
  // All three frames arrive in a single read. The second read_data(1) has to pass the frame for
  // stream 3 and leave it queued there, where the last call finds it.
  h.script({join({DataFrame{{1}, 1}.serialize(), DataFrame{{2, 2}, 3}.serialize(), DataFrame{{3}, 1}.serialize()})});
  EXPECT_EQ(h.run(h.client->read_data(1)), Bytes{1});
  EXPECT_EQ(h.run(h.client->read_data(1)), Bytes{3});
  EXPECT_EQ(h.run(h.client->read_data(3)), (Bytes{2, 2}));
}

// A Unix socket whose read, when cancelled, throws operation_aborted out of the awaiting coroutine, as a stream
// inside a tunnel does.
class AbortingSocket final : public DeviceSocket {
 public:
  explicit AbortingSocket(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    // Plain use_awaitable turns an error code into a thrown std::system_error, so here a cancelled
    // read leaves by exception and not through the IoResult.
    co_return co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::use_awaitable);
  }
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> buffer) override {
    co_return co_await socket_.async_write_some(asio::buffer(buffer.data(), buffer.size()), asio::use_awaitable);
  }
  asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }
  void close() override { socket_.close(); }

 private:
  asio::local::stream_protocol::socket socket_;
};

// A wait for the device's next frame that a deadline ends, before any byte or after half a frame, leaves the
// connection as it was: the frame that comes later is read whole and nothing else is taken for a frame.
TEST(Http2Client, AReadEndedByADeadlineLeavesTheNextFrameWhole) {
  const Bytes frame = DataFrame{{7, 8, 9}, 1}.serialize();
  // The frame is 12 bytes long: a header of 9 and a payload of 3. With 0 the deadline strikes
  // before any byte, with 5 in the middle of the header.
  for (const std::size_t early : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(early);
    asio::io_context io;
    asio::local::stream_protocol::socket host(io), device(io);
    asio::local::connect_pair(host, device);
    const auto run = [&io](auto task) {
      return testsupport::run_until_done(io, std::move(task), std::chrono::seconds(10));
    };
    auto client = run(Http2Client::create(std::make_unique<AbortingSocket>(std::move(host))));
    ASSERT_TRUE(client);
    ASSERT_TRUE(run(client->open_stream(1)));
    asio::write(device, asio::buffer(frame.data(), early));
    // The read takes the early bytes, if any, and is then cancelled after 100 ms. Those bytes must
    // stay in the client's buffer and not be lost with the cancelled coroutine.
    EXPECT_FALSE(run(platform::async::with_timeout(std::chrono::milliseconds(100), client->read_data(1))));
    // Sends only the rest, 12 or 7 bytes. Had the first 5 been dropped, these 7 would be taken for
    // the start of a header.
    asio::write(device, asio::buffer(frame.data() + early, frame.size() - early));
    auto payload = run(client->read_data(1));
    ASSERT_TRUE(payload) << payload.error().debug();
    EXPECT_EQ(*payload, (Bytes{7, 8, 9}));
  }
}

TEST(Http2Client, EndOfStreamAndGoAwayFailEveryRead) {
  Harness h;
  EXPECT_EQ(h.run(h.client->read()).error(), DeviceError::unexpected_response("HTTP/2 connection closed by peer"));
  Harness g;
  // A GOAWAY of 10 bytes: last stream 1, error code 0 and the text "hi".
  g.script({hex("00 00 0A 07 00 00 00 00 00 00 00 00 01 00 00 00 00 68 69")});
  const auto expected = DeviceError::xpc(quorlet::XPCError::http_go_away("hi", 0));
  EXPECT_EQ(g.run(g.client->read()).error(), expected);
  // No read is left in the script, so a fresh read would report a closed peer. Getting the GOAWAY
  // error again shows that the client keeps the first failure.
  EXPECT_EQ(g.run(g.client->read_data(1)).error(), expected);
}

TEST(Http2Client, UnreadStreamQueueIsBounded) {
  Harness h;
  ASSERT_TRUE(h.run(h.client->open_stream(1)));
  ASSERT_TRUE(h.run(h.client->open_stream(3)));
  // The loop includes the bound itself, so the payloads alone add up to more than kMaxQueuedBytes.
  for (std::size_t sent = 0; sent <= kMaxQueuedBytes; sent += kDataChunkSize)
    h.script({DataFrame{Bytes(kDataChunkSize, 0), 3}.serialize()});
  h.script({DataFrame{{1}, 1}.serialize()});
  // To reach the frame for stream 1 the client must first queue everything sent on stream 3, which
  // nobody reads. It fails at the bound before it gets to that last frame.
  auto read = h.run(h.client->read_data(1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), DeviceError::unexpected_response(
                              "HTTP/2 peer sent more than 16777216 bytes of DATA that were not read yet"));
}

// What the receive queues hold is counted across every stream, and each payload costs at least its buffer: the
// frame that would pass the bound is refused, whatever the streams and sizes.
struct QueueCase {
  const char* name;
  std::size_t payload;
  std::vector<std::uint32_t> streams;  // taken in turn
};

class Http2QueueBound : public testing::TestWithParam<QueueCase> {};

TEST_P(Http2QueueBound, RefusesTheFrameThatPassesTheBound) {
  const auto& c = GetParam();
  Http2Session session;
  for (std::uint32_t stream : c.streams) session.open_stream(stream);
  // Each queued payload is charged its length plus kQueuedPayloadCost. The rounded-down quotient
  // is the number of equal frames that fit, and one more passes the bound. The fixed cost limits
  // empty frames too, which would otherwise count as nothing.
  const std::size_t fit = kMaxQueuedBytes / (kQueuedPayloadCost + c.payload);
  for (std::size_t i = 0; i < fit; ++i)
    ASSERT_TRUE(session.receive(data(c.payload, c.streams[i % c.streams.size()]))) << i;
  // The index goes on in turn, so with two streams the refused frame may belong to a stream that
  // holds only about half of the total.
  auto refused = session.receive(data(c.payload, c.streams[fit % c.streams.size()]));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DeviceErrorKind::UnexpectedResponse);
  // Reading a payload makes room for one more.
  ASSERT_TRUE(session.take_data(c.streams[0]));
  // Taking one payload gives back its length and its fixed cost, exactly what a frame of the same
  // size needs. The earlier refusal must therefore not have been charged.
  EXPECT_TRUE(session.receive(data(c.payload, c.streams[0])));
}

INSTANTIATE_TEST_SUITE_P(Cases, Http2QueueBound,
                         testing::Values(QueueCase{"full_frames_one_stream", kDataChunkSize, {3}},
                                         QueueCase{"full_frames_two_streams", kDataChunkSize, {1, 3}},
                                         QueueCase{"one_byte_frames", 1, {1, 3}}, QueueCase{"empty_frames", 0, {3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same conversation with the peer's bytes cut at every point: the client's view and what it writes do not
// depend on how the bytes arrive.
TEST(Http2Client, SplitsAndMergesAtEveryBoundary) {
  // The connection update is 1048576 - 65535 = 983041, which brings the connection window up to
  // the new initial stream window. The DATA for stream 3 lies between the two payloads of stream
  // 1.
  const Bytes peer = join(
      {SettingsFrame{{Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)}, 0, 0}.serialize(),
       WindowUpdateFrame{983041, 0}.serialize(), HeadersFrame{1}.serialize(), DataFrame{{'a', 'b', 'c'}, 1}.serialize(),
       DataFrame{{'x'}, 3}.serialize(), SettingsFrame{{}, 0, kFlagAck}.serialize(),
       DataFrame{{'d', 'e'}, 1}.serialize()});
  // One acknowledgement, then a connection and a stream update for each DATA frame in order of
  // arrival. HEADERS and the peer's own acknowledgement get no answer.
  const Bytes expected_written = join({SettingsFrame{{}, 0, kFlagAck}.serialize(), WindowUpdateFrame{3, 0}.serialize(),
                                       WindowUpdateFrame{3, 1}.serialize(), WindowUpdateFrame{1, 0}.serialize(),
                                       WindowUpdateFrame{1, 3}.serialize(), WindowUpdateFrame{2, 0}.serialize(),
                                       WindowUpdateFrame{2, 1}.serialize()});
  for (const auto& chunks : testsupport::every_split(peer)) {
    Harness h;
    h.peer->reads = chunks;
    // Both streams are opened before the first read, since one chunk may already carry DATA for
    // either of them.
    ASSERT_TRUE(h.run(h.client->open_stream(1)));
    ASSERT_TRUE(h.run(h.client->open_stream(3)));
    h.peer->written.clear();
    EXPECT_EQ(h.run(h.client->read_data(1)), (Bytes{'a', 'b', 'c'}));
    // This payload is in the last frame, so every frame has been handled after this call and the
    // 'x' for stream 3 is already queued.
    EXPECT_EQ(h.run(h.client->read_data(1)), (Bytes{'d', 'e'}));
    EXPECT_EQ(h.run(h.client->read_data(3)), Bytes{'x'});
    EXPECT_EQ(h.peer->written, expected_written);
    EXPECT_EQ(h.client->session().connection_send_window(), 65535 + 983041);
    EXPECT_EQ(h.client->stream_send_window(1), 1048576);
  }
}

// The session alone, frame by frame: what each frame changes and what it answers.
struct SessionCase {
  const char* name;
  std::vector<Frame> frames;
  // The answers to all frames of the case, joined in order.
  Bytes answers;
  std::int64_t connection_window;
  std::int64_t stream1_window;
};

class Http2SessionTable : public testing::TestWithParam<SessionCase> {};

TEST_P(Http2SessionTable, AppliesFrames) {
  Http2Session session;
  // Only stream 1 is open; the cases that name a stream use this one, as receive refuses DATA and
  // window updates for others.
  session.open_stream(1);
  Bytes answers;
  for (const auto& frame : GetParam().frames) {
    auto answer = session.receive(frame);
    ASSERT_TRUE(answer);
    answers.insert(answers.end(), answer->begin(), answer->end());
  }
  EXPECT_EQ(answers, GetParam().answers);
  EXPECT_EQ(session.connection_send_window(), GetParam().connection_window);
  EXPECT_EQ(session.stream_send_window(1), GetParam().stream1_window);
}

// In settings_then_update the stream window becomes 10 and then 10 + 5 = 15. In ack_ignored the
// same setting has no effect because the frame carries the ACK flag. In data_returned the four
// received bytes are credited back to the peer, while the client's own send windows stay at 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http2SessionTable,
    testing::Values(
        SessionCase{"headers_change_nothing", {Frame{HeadersFrame{1}}}, {}, 65535, 65535},
        SessionCase{"connection_update", {update(5, 0)}, {}, 65540, 65535},
        SessionCase{"stream_update", {update(5, 1)}, {}, 65535, 65540},
        SessionCase{"settings_then_update",
                    {Frame{SettingsFrame{{Setting::initial_window_size(10)}, 0, 0}}, update(5, 1)},
                    hex("00 00 00 04 01 00 00 00 00"),
                    65535,
                    15},
        SessionCase{
            "ack_ignored", {Frame{SettingsFrame{{Setting::initial_window_size(10)}, 0, kFlagAck}}}, {}, 65535, 65535},
        SessionCase{"data_returned",
                    {data(4, 1)},
                    hex("00 00 04 08 00 00 00 00 00 00 00 00 04 00 00 04 08 00 00 00 00 01 00 00 00 04"),
                    65535,
                    65535}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
