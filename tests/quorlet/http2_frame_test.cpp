// HTTP/2 frames against byte fixtures, one case per malformed field, and against python3-hyperframe both ways.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorlet/xpc/http2/frame.h"
#include "support/hex.h"
#include "support/subprocess.h"

using namespace quorlet;
using namespace quorlet::xpc::http2;
using testsupport::hex;

namespace {

// Reads bytes that must hold exactly one frame. Deserialize has two ways of giving no frame, an
// error or an empty optional for incomplete input, and each throws its own text. The size check
// also covers parts the parser skips: they must count as consumed, or the next frame would start
// in the wrong place.
Frame read_one(const Bytes& bytes) {
  auto read = Frame::deserialize(bytes);
  if (!read) throw std::runtime_error(read.error().debug());
  if (!*read) throw std::runtime_error("incomplete");
  EXPECT_EQ((*read)->size, bytes.size());
  return (*read)->frame;
}

TEST(Http2Frame, SerializersWriteTheirLayouts) {
  // A frame header is 9 bytes: a 3-byte length, type, flags and a 4-byte stream number, all
  // big-endian. The increment 983041 is 0F 00 01 in hex.
  EXPECT_EQ(WindowUpdateFrame({983041, 0}).serialize(), hex("00 00 04 08 00 00 00 00 00 00 0F 00 01"));
  // HEADERS is written without a header block but with END_HEADERS set, so that no CONTINUATION
  // has to follow.
  EXPECT_EQ(HeadersFrame{3}.serialize(), hex("00 00 00 01 04 00 00 00 03"));
  // Each setting takes 6 bytes, a 2-byte identifier and a 4-byte value, so two settings make the
  // length 0C. Identifier 3 carries 100 (64 in hex) and identifier 4 carries 1048576 (10 00 00 in
  // hex).
  EXPECT_EQ(
      (SettingsFrame{{Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)}, 0, 0}).serialize(),
      hex("00 00 0C 04 00 00 00 00 00 00 03 00 00 00 64 00 04 00 10 00 00"));
  EXPECT_EQ((SettingsFrame{{}, 0, kFlagAck}).serialize(), hex("00 00 00 04 01 00 00 00 00"));
  EXPECT_EQ((DataFrame{{1, 2, 3}, 1}).serialize(), hex("00 00 03 00 00 00 00 00 01 01 02 03"));
  EXPECT_EQ(Setting::initial_window_size(65535).serialize(), hex("00 04 00 00 FF FF"));
}

// The bytes are kept as hex text and converted when the case runs.
struct ReadCase {
  const char* name;
  const char* bytes;
  Frame expected;
};

class Http2FrameRead : public testing::TestWithParam<ReadCase> {};

TEST_P(Http2FrameRead, ReadsTheFrame) { EXPECT_EQ(read_one(hex(GetParam().bytes)), GetParam().expected); }

// The padded DATA case has flags 09, END_STREAM and PADDED, yet the pad length and the padding
// stay in the payload. A header block is dropped but still counted in the size. The 18 bytes of
// settings hold three entries, of which only identifier 3 is kept, and a seventh byte that cannot
// form an entry is ignored. The top bit of a stream number or an increment is reserved, so 80 00
// 00 64 reads as 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http2FrameRead,
    testing::Values(
        ReadCase{"data", "00 00 03 00 00 00 00 00 01 61 62 63", {DataFrame{{'a', 'b', 'c'}, 1}}},
        ReadCase{"empty_data", "00 00 00 00 00 00 00 00 05", {DataFrame{{}, 5}}},
        ReadCase{
            "data_end_stream_padded_kept_as_is", "00 00 03 00 09 00 00 00 01 01 61 00", {DataFrame{{1, 'a', 0}, 1}}},
        ReadCase{"headers_block_skipped", "00 00 02 01 04 00 00 00 03 82 86", {HeadersFrame{3}}},
        ReadCase{"settings",
                 "00 00 0C 04 00 00 00 00 00 00 03 00 00 00 64 00 04 00 10 00 00",
                 {SettingsFrame{{Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)}, 0, 0}}},
        ReadCase{"settings_other_ids_ignored",
                 "00 00 12 04 00 00 00 00 00 00 05 00 00 40 00 00 03 00 00 00 64 00 01 00 00 10 00",
                 {SettingsFrame{{Setting::max_concurrent_streams(100)}, 0, 0}}},
        ReadCase{"settings_seventh_byte_ignored",
                 "00 00 07 04 00 00 00 00 00 00 04 00 00 00 01 FF",
                 {SettingsFrame{{Setting::initial_window_size(1)}, 0, 0}}},
        ReadCase{"settings_ack", "00 00 00 04 01 00 00 00 00", {SettingsFrame{{}, 0, 1}}},
        ReadCase{"window_update_reserved_bit_cleared",
                 "00 00 04 08 00 80 00 00 01 80 00 00 64",
                 {WindowUpdateFrame{100, 1}}},
        ReadCase{"stream_reserved_bit_cleared", "00 00 00 01 04 80 00 00 01", {HeadersFrame{1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case names the exact error, so a frame refused for the wrong reason fails as well.
struct FailCase {
  const char* name;
  const char* bytes;
  DeviceError expected;
};

class Http2FrameFail : public testing::TestWithParam<FailCase> {};

TEST_P(Http2FrameFail, FailsWithoutConsuming) {
  // The outer result must hold an error. Incomplete input would come back as a success with an
  // empty optional and fail the next assertion.
  auto read = Frame::deserialize(hex(GetParam().bytes));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), GetParam().expected) << read.error().debug();
}

// A GOAWAY body is 4 bytes of last stream, 4 of error code, then text. Eleven bytes thus leave 3
// for "bye", and a body of 4 has no code, which gives <MISSING>. The invalid byte FF becomes
// U+FFFD, and the control bytes 0A and 1B each become a question mark. The expected literal is
// split before "a" because a hex escape would otherwise swallow that letter as another digit. The
// 16385-byte frame comes as a bare header: its length alone must be enough to refuse it, without
// waiting for the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http2FrameFail,
    testing::Values(
        FailCase{"priority", "00 00 05 02 00 00 00 00 01 00 00 00 00 10", DeviceError::xpc(XPCError::unknown_frame(2))},
        FailCase{"rst_stream", "00 00 04 03 00 00 00 00 01 00 00 00 08",
                 DeviceError::xpc(XPCError::http_stream_reset())},
        FailCase{"push_promise", "00 00 04 05 04 00 00 00 01 00 00 00 02",
                 DeviceError::xpc(XPCError::unknown_frame(5))},
        FailCase{"ping", "00 00 08 06 00 00 00 00 00 00 00 00 00 00 00 00 00",
                 DeviceError::xpc(XPCError::unknown_frame(6))},
        FailCase{"continuation", "00 00 00 09 04 00 00 00 01", DeviceError::xpc(XPCError::unknown_frame(9))},
        FailCase{"goaway_text", "00 00 0B 07 00 00 00 00 00 00 00 00 01 00 00 00 02 62 79 65",
                 DeviceError::xpc(XPCError::http_go_away("bye", 2))},
        FailCase{"goaway_invalid_utf8", "00 00 0A 07 00 00 00 00 00 00 00 00 01 00 00 00 02 FF 61",
                 DeviceError::xpc(XPCError::http_go_away("\xEF\xBF\xBD"
                                                         "a",
                                                         2))},
        FailCase{"goaway_empty_text", "00 00 08 07 00 00 00 00 00 00 00 00 01 00 00 00 02",
                 DeviceError::xpc(XPCError::http_go_away("", 2))},
        FailCase{"goaway_control_characters", "00 00 0B 07 00 00 00 00 00 00 00 00 01 00 00 00 0B 61 0A 1B",
                 DeviceError::xpc(XPCError::http_go_away("a??", 11))},
        FailCase{"goaway_missing", "00 00 04 07 00 00 00 00 00 00 00 00 01",
                 DeviceError::xpc(XPCError::http_go_away("<MISSING>"))},
        FailCase{"window_update_5_bytes", "00 00 05 08 00 00 00 00 00 00 00 00 01 00",
                 DeviceError::unexpected_response("HTTP/2 window update frame body was not 4 bytes")},
        FailCase{"frame_above_max_size_refused_at_header", "00 40 01 00 00 00 00 00 01",
                 DeviceError::unexpected_response(
                     "HTTP/2 frame of 16385 bytes is longer than the maximum frame size 16384")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Http2Frame, NothingYetUntilTheWholeFrameIsThere) {
  const auto whole = hex("00 00 03 0A 00 00 00 00 01 61 62 63");  // an unknown type, reported only once complete
  // Runs from no bytes at all up to one short of the full 12, so it cuts inside the header, right
  // after it and inside the body.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto read = Frame::deserialize(std::span(whole).first(n));
    // Two separate checks: no error was raised, and no frame was produced either. With 4 bytes or
    // more the unknown type is already visible but must not be reported yet.
    ASSERT_TRUE(read) << n;
    EXPECT_FALSE(*read) << n;
  }
  EXPECT_EQ(Frame::deserialize(whole).error(), DeviceError::xpc(XPCError::unknown_frame(10)));
}

TEST(Http2Frame, TwoFramesBackToBackGiveTheFirst) {
  auto bytes = hex("00 00 01 00 00 00 00 00 01 61 00 00 00 01 04 00 00 00 03");
  auto read = Frame::deserialize(bytes);
  ASSERT_TRUE(read && *read);
  // 9 bytes of header and 1 of payload. The caller moves on by this number, so it must not include
  // the 9 bytes of the second frame.
  EXPECT_EQ((*read)->size, 10u);
  EXPECT_EQ((*read)->frame, (Frame{DataFrame{{'a'}, 1}}));
}

TEST(Http2Frame, ErrorTexts) {
  EXPECT_EQ(DeviceError::xpc(XPCError::unknown_frame(6)).xpc_error()->message(), "unknown http frame type: 6");
  // Without a code argument the message ends after the text, unlike the calls below, which pass
  // one.
  EXPECT_EQ(XPCError::http_go_away("<MISSING>").message(), "go away packet received: <MISSING>");
  // The peer's reason is said even when it sent no debug data.
  EXPECT_EQ(XPCError::http_go_away("", 0).message(), "go away packet received: error code NO_ERROR (0x0)");
  // With a text present the error code follows in brackets. 11 is 0xb, a code with a known name.
  EXPECT_EQ(XPCError::http_go_away("bye", 11).message(),
            "go away packet received: bye (error code ENHANCE_YOUR_CALM (0xb))");
  // A code without a known name is shown as its number alone.
  EXPECT_EQ(XPCError::http_go_away("", 0x99).message(), "go away packet received: error code 0x99");
}

// A long debug text is cut, so the error stays readable whatever the peer sends.
TEST(Http2Frame, GoAwayDebugDataIsBounded) {
  // The length 00 04 08 is 1032: 8 bytes of fixed fields and the 1024 characters added below. The
  // error code is 1.
  auto bytes = hex("00 04 08 07 00 00 00 00 00 00 00 00 01 00 00 00 01");
  bytes.insert(bytes.end(), 1024, 'x');
  const auto error = Frame::deserialize(bytes).error();
  // The text keeps its first 256 characters, and the three dots mark the cut.
  EXPECT_EQ(error, DeviceError::xpc(XPCError::http_go_away(std::string(256, 'x') + "...", 1)));
}

// python3-hyperframe as the other side.

nlohmann::json python(const std::string& script, const std::string& argument) {
  auto done = testsupport::run({"/usr/bin/python3", "-c", script, argument});
  if (done.status != 0) throw std::runtime_error("python failed: " + done.output);
  return nlohmann::json::parse(done.output);
}

TEST(Http2FrameHyperframe, ReadsOurFrames) {
  // All frames are joined into one buffer, so the script can find the later ones only if every
  // length we wrote is right.
  Bytes ours;
  for (const auto& frame :
       {SettingsFrame{{Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)}, 0, 0}.serialize(),
        SettingsFrame{{}, 0, kFlagAck}.serialize(), WindowUpdateFrame{983041, 0}.serialize(),
        HeadersFrame{1}.serialize(), DataFrame{{'x', 'p', 'c'}, 1}.serialize(), DataFrame{{}, 3}.serialize()})
    ours.insert(ours.end(), frame.begin(), frame.end());

  // Cuts 9 header bytes, takes the body length from them and repeats until nothing is left. Fields
  // are added only where the frame class has them. Flags are sorted to give a stable order, and
  // setting identifiers become strings because JSON keys must be.
  const std::string script = R"(
import json, sys
from hyperframe.frame import Frame
data = memoryview(bytes.fromhex(sys.argv[1]))
out = []
while data:
    frame, length = Frame.parse_frame_header(data[:9])
    frame.parse_body(data[9:9 + length])
    data = data[9 + length:]
    item = {"type": frame.type, "stream": frame.stream_id, "flags": sorted(frame.flags)}
    if hasattr(frame, "settings"): item["settings"] = {str(k): v for k, v in frame.settings.items()}
    if hasattr(frame, "window_increment"): item["increment"] = frame.window_increment
    if hasattr(frame, "data"): item["data"] = bytes(frame.data).hex()
    out.append(item)
print(json.dumps(out))
)";
  const auto frames = python(script, testsupport::hex_text(ours));
  // HEADERS is expected with END_HEADERS and empty data, and the payload 787063 is "xpc" in hex.
  const auto expected = nlohmann::json::parse(R"([
    {"type": 4, "stream": 0, "flags": [], "settings": {"3": 100, "4": 1048576}},
    {"type": 4, "stream": 0, "flags": ["ACK"], "settings": {}},
    {"type": 8, "stream": 0, "flags": [], "increment": 983041},
    {"type": 1, "stream": 1, "flags": ["END_HEADERS"], "data": ""},
    {"type": 0, "stream": 1, "flags": [], "data": "787063"},
    {"type": 0, "stream": 3, "flags": [], "data": ""}
  ])");
  // Compares the whole list at once, so a missing, extra or reordered frame fails too.
  EXPECT_EQ(frames, expected);
}

TEST(Http2FrameHyperframe, WeReadItsFrames) {
  // The first frame carries two more settings than the reader keeps, and HEADERS has a one-byte
  // block that the reader skips. The last five frames are ones for which it returns an error. Each
  // is serialized to its own hex string, so an error in one does not hide those after it.
  const std::string script = R"(
import json
from hyperframe.frame import *
frames = [
    SettingsFrame(0, settings={SettingsFrame.MAX_CONCURRENT_STREAMS: 100, SettingsFrame.INITIAL_WINDOW_SIZE: 1048576,
                               SettingsFrame.MAX_FRAME_SIZE: 16384, SettingsFrame.HEADER_TABLE_SIZE: 4096}),
    SettingsFrame(0, flags=["ACK"]),
    WindowUpdateFrame(1, window_increment=100),
    HeadersFrame(1, data=b"\x88", flags=["END_HEADERS"]),
    DataFrame(1, data=b"hello", flags=["END_STREAM"]),
    DataFrame(3, data=b""),
    RstStreamFrame(1, error_code=8),
    GoAwayFrame(0, last_stream_id=1, error_code=0, additional_data=b"done"),
    PingFrame(0, opaque_data=b"12345678"),
    PriorityFrame(1, depends_on=0, stream_weight=16),
    ContinuationFrame(1, data=b""),
]
print(json.dumps([f.serialize().hex() for f in frames]))
)";
  // The script does not look at its argument, so an empty one is passed.
  const auto frames = python(script, "");
  // One entry for each frame in the script, in the same order: the frame as it should be read, or
  // the error it should give. The two lists have to be changed together.
  const std::vector<Result<Frame>> expected = {
      Frame{SettingsFrame{{Setting::max_concurrent_streams(100), Setting::initial_window_size(1048576)}, 0, 0}},
      Frame{SettingsFrame{{}, 0, kFlagAck}},
      Frame{WindowUpdateFrame{100, 1}},
      Frame{HeadersFrame{1}},
      Frame{DataFrame{{'h', 'e', 'l', 'l', 'o'}, 1}},
      Frame{DataFrame{{}, 3}},
      std::unexpected(DeviceError::xpc(XPCError::http_stream_reset())),
      std::unexpected(DeviceError::xpc(XPCError::http_go_away("done", 0))),
      std::unexpected(DeviceError::xpc(XPCError::unknown_frame(6))),
      std::unexpected(DeviceError::xpc(XPCError::unknown_frame(2))),
      std::unexpected(DeviceError::xpc(XPCError::unknown_frame(9))),
  };
  // Stops here on a mismatch, because the loop indexes both lists with the same counter.
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto bytes = hex(frames[i].get<std::string>());
    auto read = Frame::deserialize(bytes);
    if (!expected[i]) {
      ASSERT_FALSE(read) << i;
      EXPECT_EQ(read.error(), expected[i].error()) << i;
      // An entry that holds an error has no frame to dereference, so the checks below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(read && *read) << i;
    EXPECT_EQ((*read)->frame, *expected[i]) << i;
    // The skipped settings and the header block still belong to the frame, so the size has to
    // cover every byte that was sent.
    EXPECT_EQ((*read)->size, bytes.size()) << i;
  }
}

}  // namespace
